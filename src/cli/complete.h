#pragma once
// The hidden command that completion scripts call for candidates.
//
// Exchange: the script runs `<program> __complete <word>... <current>`, where
// the words are those typed after the program name and <current> is the word
// under the cursor (possibly empty). The answer on standard output is one
// candidate per line, "value\tdescription" (just "value" when the description
// is empty or when called as __completeNoDesc). No line means no candidates;
// the scripts never fall back to file names.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace brenvo::cli {

inline constexpr std::string_view kCompleteRequest = "__complete";
inline constexpr std::string_view kCompleteRequestNoDesc = "__completeNoDesc";

/// Candidates for the last of `words`, the earlier ones being the words typed
/// so far: subcommand names, flag names, or what the command's positional hook
/// offers; only those that begin with the last word.
std::vector<Candidate> Complete(Command& root, std::vector<std::string> words);

/// The hidden "__complete" command (alias "__completeNoDesc").
std::unique_ptr<Command> NewCompleteCmd();

}  // namespace brenvo::cli
