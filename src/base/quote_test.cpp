/*
 * Checks the quoting functions against exact output, with non-ASCII input spelled as bytes. The
 * tables cover printable text, control characters, other non-printable code points and malformed
 * UTF-8, and the last test covers the choice between back-quotes and double quotes.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace brenvo {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesLikeTheMessageFormats) {
  // In the raw literals a backslash is a character of the expected output, not an escape.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\xa6\""},  // é and … stay
      {"\xc2\xa0", R"("\u00a0")"},                                      // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                                  // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                                  // format character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                          // language tag
      {"\xff", R"("\xff")"},                                            // invalid UTF-8
      {"\xe2\x80", R"("\xe2\x80")"},                                    // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(QuoteTest, ControlCharactersAreFoundAndEscapedForTerminals) {
  struct Case {
    std::string in;
    bool control;
    std::string shown;
  };
  // Literals are split where the next character is a hex digit: otherwise "\x00" would swallow the
  // b and "\x9b" the 2. The length 8 keeps the text after the NUL.
  const Case cases[] = {
      {"plain name", false, "plain name"},
      {"caf\xc3\xa9 \xe2\x80\xa6 \\ \"", false, "caf\xc3\xa9 \xe2\x80\xa6 \\ \""},  // printable text stays
      {"\xc2\xa0", false, "\xc2\xa0"},                                                    // no-break space
      {"\x1b]0;pwned\x07\x1b[2J\r127.0.0.1:1 fake", true, R"(\x1b]0;pwned\x07\x1b[2J\x0d127.0.0.1:1 fake)"},
      {std::string("a\x00" "b\tc\nd\x7f", 8), true, R"(a\x00b\x09c\x0ad\x7f)"},
      {"\xc2\x85\xc2\x9b\xc2\x9f", true, R"(\u0085\u009b\u009f)"},  // C1
      {"\x9b" "2J", false, R"(\x9b2J)"},  // a lone byte is no character, yet shown escaped
  };
  for (const Case& c : cases) {
    // The failure message uses the escaped form, so streaming it sends no raw control characters
    // to the terminal.
    EXPECT_EQ(HasControlCharacters(c.in), c.control) << c.shown;
    EXPECT_EQ(EscapeControls(c.in), c.shown);
  }
}

TEST(QuoteTest, WordsUseBackQuotesUnlessTheyCannotHoldTheWord) {
  EXPECT_EQ(QuoteWords({}), "[]");
  EXPECT_EQ(QuoteWords({"foo", "bar baz"}), "[`foo` `bar baz`]");
  // Each word falls back to Quote on its own, one for its back-quote, the other for its line feed.
  EXPECT_EQ(QuoteWords({"a`b", "x\ny"}), R"(["a`b" "x\ny"])");
}

}  // namespace
}  // namespace brenvo
