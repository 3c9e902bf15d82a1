#pragma once
// The command tree of brenvo-proxy.
#include <memory>
#include <string_view>

#include "cli/command.h"

namespace brenvo::commands {

/// The program's version, shown by --version and reported by the daemon: the
/// project's version, which Windows also shows from the version resource.
inline constexpr std::string_view kVersion = "v" BRENVO_VERSION;

/// The root command "brenvo-proxy" with run, add, list and remove.
std::unique_ptr<cli::Command> newRootCmd();

}  // namespace brenvo::commands
