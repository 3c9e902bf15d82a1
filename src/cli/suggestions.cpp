/*
 * Picks the subcommands that resemble a mistyped word and formats them as a block of text.
 */
#include "cli/suggestions.h"

#include <algorithm>
#include <numeric>

#include "base/text.h"
#include "cli/command.h"

namespace brenvo::cli {
namespace {

constexpr std::size_t kMaxSuggestionDistance = 2;

}  // namespace

std::size_t Levenshtein(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: at the start of round i, row[j] is the distance from
  // the first i - 1 bytes of a to the first j bytes of b. Hence the start values 0, 1, 2 and so
  // on, the cost of inserting j bytes.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs the old value as its
      // diagonal.
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> SuggestionsFor(const Command& command, std::string_view word) {
  const std::string typed = AsciiLower(word);
  std::vector<std::string> out;
  for (const Command* child : command.Commands()) {
    if (!child->IsAvailable()) continue;
    const std::string name = AsciiLower(child->Name());
    // Distance finds "run" for "rnu" (2 edits); the prefix test finds "completion" for "comp",
    // which is 6 edits away. An empty word is a prefix of every name and so selects each available
    // child.
    if (Levenshtein(typed, name) <= kMaxSuggestionDistance || name.rfind(typed, 0) == 0) {
      out.push_back(child->Name());
    }
  }
  return out;
}

std::string SuggestionsText(const Command& command, std::string_view word) {
  const auto suggestions = SuggestionsFor(command, word);
  if (suggestions.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& name : suggestions) out += "\t" + name + "\n";
  return out;
}

}  // namespace brenvo::cli
