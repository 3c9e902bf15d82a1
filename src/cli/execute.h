#pragma once
// Running a command tree over the words of a command line.
#include <string>
#include <vector>

#include "base/error.h"

namespace brenvo::cli {

class Command;

/// Returned by Execute after it has refused to run because the program was
/// started from the Windows file explorer; the refusal is already written.
extern const Error ErrStartedFromFileExplorer;

/// Runs `root` over `args` (the words after the program name):
/// adds the framework's parts to the tree (a -h/--help flag on every command,
/// -v/--version on the root when it has a version, the "help" and
/// "completion" commands, and the hidden completion request when the first
/// word names it), picks the command, parses its flags and then prints its
/// help screen, the version line, or runs its action.
///
/// Execute prints no error itself: every usage error and every error of an
/// action is returned for the caller to report.
Error Execute(Command& root, const std::vector<std::string>& args);

}  // namespace brenvo::cli
