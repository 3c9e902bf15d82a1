/*
 * Checks the edit distance on a table of word pairs, among them empty texts and swapped letters.
 */
#include "cli/suggestions.h"

#include <gtest/gtest.h>

namespace brenvo::cli {
namespace {

TEST(Levenshtein, Table) {
  const struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},         {"", "run", 3},     {"run", "run", 0},   {"lst", "list", 1},
      {"rnu", "run", 2},   {"remvoe", "remove", 2}, {"add", "list", 4}, {"kitten", "sitting", 3},
      // byte-wise: a two-byte character counts as two edits
      {"\xc3\xa9", "e", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Levenshtein(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // The distance does not depend on the order of the texts, although the swapped call may work
    // with a row of another length.
    EXPECT_EQ(Levenshtein(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace brenvo::cli
