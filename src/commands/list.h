#pragma once
// The list command: every registered target.
#include <memory>

#include "base/error.h"
#include "cli/command.h"

namespace brenvo::commands {

/// "list".
std::unique_ptr<cli::Command> newListCmd();

/// Prints the daemon's targets in its order (by local port), or the notice
/// "no targets registered" on the error stream when there is none.
Error cmdList(cli::Command& command);

}  // namespace brenvo::commands
