#pragma once
// The "help" command: the help screen of any command of the tree.
#include <memory>

namespace brenvo::cli {

class Command;

/// "help [command]": prints the help screen of the command its words lead to;
/// for words that lead nowhere it writes "Unknown help topic [`w` ...]" and
/// the root's usage block to the error stream. Never fails.
std::unique_ptr<Command> NewHelpCmd(const Command& root);

}  // namespace brenvo::cli
