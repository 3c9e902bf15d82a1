#pragma once
// The add command: register a challenge hostname with the daemon.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"

namespace brenvo::commands {

/// "add <hostname>" with its "name" and "port" flags.
std::unique_ptr<cli::Command> newAddCmd();

/// Checks the hostname locally, then asks the daemon to add it (as typed) and
/// prints its row; notices about a reassigned port or an existing target go to
/// the error stream. Fails with the hostname check's message, connect()'s
/// error, the daemon's refusal, or the output stream's write error.
Error cmdAdd(cli::Command& command, const std::string& hostname, const std::string& name, std::int64_t port);

}  // namespace brenvo::commands
