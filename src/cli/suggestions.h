#pragma once
// Suggestions for a mistyped command word.
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::cli {

class Command;

/// The edit distance between two texts, compared byte by byte.
std::size_t Levenshtein(std::string_view a, std::string_view b);

/// The available subcommands of `command`, in registration order, whose name
/// is within edit distance 2 of `word` or begins with it, both lower-cased.
std::vector<std::string> SuggestionsFor(const Command& command, std::string_view word);

/// "\n\nDid you mean this?\n" and one "\t<name>\n" line per suggestion, or ""
/// when nothing is close to `word`.
std::string SuggestionsText(const Command& command, std::string_view word);

}  // namespace brenvo::cli
