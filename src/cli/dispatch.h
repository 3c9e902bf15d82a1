#pragma once
// From the words of a command line to the command they name.
#include <string>
#include <vector>

#include "base/error.h"

namespace brenvo::cli {

class Command;

struct Found {
  Command* command = nullptr;
  std::vector<std::string> args;  // the words left for that command: its flags and positional words
};

/// Follows subcommand names from `root`: at each level the first word that is
/// neither a flag nor the value of one (as far as that level's flags tell)
/// picks a subcommand by exact name or alias, and is removed from the words.
/// Stops at the first word that names no subcommand, or at "--".
Found Find(Command& root, std::vector<std::string> words);

/// Find, plus the root's own check: a word left at a root with subcommands
/// names no command ("unknown command %q for %q" with suggestions).
Error FindChecked(Command& root, const std::vector<std::string>& words, Found& found);

/// The words that are not flags or flag values, as far as `command`'s flags
/// tell, up to a "--".
std::vector<std::string> PositionalWords(const Command& command, const std::vector<std::string>& words);

}  // namespace brenvo::cli
