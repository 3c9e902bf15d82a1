#pragma once
// Shell scripts that complete a program's command lines by asking the program
// itself (its hidden __complete command) for candidates.
#include <string>
#include <string_view>

namespace brenvo::cli {

enum class Shell { kBash, kZsh, kFish, kPowerShell };

/// The completion script of `shell` for the program `program`; with
/// `descriptions` false the script asks for bare candidates.
std::string CompletionScript(Shell shell, std::string_view program, bool descriptions);

}  // namespace brenvo::cli
