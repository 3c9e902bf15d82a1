#pragma once
// The remove command: drop a target and close its listener.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace brenvo::commands {

/// "remove <name|hostname|local-port>" (alias "rm"); completes selectors from
/// the running daemon's targets.
std::unique_ptr<cli::Command> newRemoveCmd();

/// Asks the daemon to remove the target `selector` (sent exactly as typed)
/// and prints "removed <label> (<local address>)".
Error cmdRemove(cli::Command& command, const std::string& selector);

/// The names and local ports of the running daemon's targets; nothing when no
/// daemon answers.
std::vector<cli::Candidate> CompleteSelectors(cli::Command& command, const std::vector<std::string>& args,
                                              std::string_view to_complete);

}  // namespace brenvo::commands
