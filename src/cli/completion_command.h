#pragma once
// The "completion" command with one subcommand per supported shell.
#include <memory>

namespace brenvo::cli {

class Command;

/// "completion" with "bash", "zsh", "fish" and "powershell", each printing its
/// shell's completion script for `root`'s program to the output stream.
std::unique_ptr<Command> NewCompletionCmd(const Command& root);

}  // namespace brenvo::cli
