/*
 * Checks which texts NormalizeHostname accepts, the exact message for those it refuses, and where
 * ShortHostname begins to shorten. The hostname cases are joined from one sample id and the
 * suffixes the build sets, so they follow a change of suffix, though one case needs a dot in the
 * TCP suffix to replace.
 */
#include "proxy/hostname.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvo::proxy {
namespace {

// Copied into std::string so that the cases can join the suffixes with +.
const std::string kTcp(TCPSuffix);
const std::string kWeb(WebSuffix);
// One letter and 23 more, exactly the 24 characters the pattern takes; dropping the "x" or adding
// a "y" gives the refused lengths 23 and 25.
const std::string kId = "abcdefghijklmnopqrstuvwx";

// Takes the text already quoted, so each case spells out its escapes by hand and a change in Quote
// shows up as a failure.
std::string notChallenge(const std::string& quoted) {
  return quoted + " is not a challenge hostname, which looks like <id>." + kTcp;
}

// short_form is compared with the short form of the stored hostname, not of the raw input.
struct AcceptCase {
  std::string input;
  std::string stored;
  std::string short_form;
};

TEST(NormalizeHostname, AcceptsChallengeHostnamesAndTrimsOnlyTheEnds) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // The ports reach different branches of the pattern: 1 and 9999 match the one for up to four
  // digits, 31337 the one for 10000 to 59999, and 65535 the last, 6553[0-5].
  const std::vector<AcceptCase> cases = {
      {kId + "." + kTcp, kId + "." + kTcp, "abcdefgh" + ellipsis + "." + kTcp},
      {kId + "-31337." + kTcp, kId + "-31337." + kTcp, "abcdefgh" + ellipsis + "." + kTcp},
      {"  " + kId + "." + kTcp + "\n", kId + "." + kTcp, "abcdefgh" + ellipsis + "." + kTcp},
      {"a1b2c3d4e5f6g7h8i9j0k1l2-1." + kTcp, "a1b2c3d4e5f6g7h8i9j0k1l2-1." + kTcp, "a1b2c3d4" + ellipsis + "." + kTcp},
      {kId + "-65535." + kTcp, kId + "-65535." + kTcp, "abcdefgh" + ellipsis + "." + kTcp},
      {kId + "-9999." + kTcp, kId + "-9999." + kTcp, "abcdefgh" + ellipsis + "." + kTcp},
      // Unicode white space around the text: NBSP, ideographic space, NEL, tabs.
      {"\xC2\xA0\t" + kId + "." + kTcp + "\xE3\x80\x80\xC2\x85\r\v\f", kId + "." + kTcp,
       "abcdefgh" + ellipsis + "." + kTcp},
  };
  for (const AcceptCase& c : cases) {
    Result<std::string> got = NormalizeHostname(c.input);
    // Stops the test before *got is read from a failed result.
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, c.stored);
    EXPECT_EQ(ShortHostname(*got), c.short_form);
  }
}

struct RefuseCase {
  std::string input;
  std::string message;
};

TEST(NormalizeHostname, RefusesWithTheExactMessage) {
  const std::string web_a = kId + "." + kWeb;
  const std::string web_b = kId + "-8080." + kWeb;
  // Ports 0 and 0443 fail because each branch begins with a nonzero digit, and 65536 because the
  // last branch ends at 65535. The lone "-" fails since the dash and the number are optional only
  // together.
  const std::vector<RefuseCase> cases = {
      {kId + "-0." + kTcp, notChallenge("\"" + kId + "-0." + kTcp + "\"")},
      {kId + "-0443." + kTcp, notChallenge("\"" + kId + "-0443." + kTcp + "\"")},
      {kId + "-65536." + kTcp, notChallenge("\"" + kId + "-65536." + kTcp + "\"")},
      {kId + "-." + kTcp, notChallenge("\"" + kId + "-." + kTcp + "\"")},
      {"Abcdefghijklmnopqrstuvwx." + kTcp, notChallenge("\"Abcdefghijklmnopqrstuvwx." + kTcp + "\"")},
      {"1bcdefghijklmnopqrstuvwx." + kTcp, notChallenge("\"1bcdefghijklmnopqrstuvwx." + kTcp + "\"")},
      {"abcdefghijklmnopqrstuvw." + kTcp, notChallenge("\"abcdefghijklmnopqrstuvw." + kTcp + "\"")},
      {kId + "y." + kTcp, notChallenge("\"" + kId + "y." + kTcp + "\"")},
      {kId + "." + kTcp + ".", notChallenge("\"" + kId + "." + kTcp + ".\"")},
      {kId + "." + kTcp + ":443", notChallenge("\"" + kId + "." + kTcp + ":443\"")},
      {"x." + kId + "." + kTcp, notChallenge("\"x." + kId + "." + kTcp + "\"")},
      // The suffix is case-sensitive too.
      {kId + "." + kTcp.substr(0, kTcp.size() - 1) + "O", notChallenge("\"" + kId + "." + kTcp.substr(0, kTcp.size() - 1) + "O\"")},
      // The dots of the suffix are literal dots.
      {kId + "." + std::string(kTcp).replace(kTcp.find('.'), 1, "x"),
       notChallenge("\"" + kId + "." + std::string(kTcp).replace(kTcp.find('.'), 1, "x") + "\"")},
      // Empty and white-space-only texts quote as two double quotes.
      {"", notChallenge("\"\"")},
      {" \t\n\xC2\xA0", notChallenge("\"\"")},
      // Only the ends are trimmed; inner white space and line feeds never match.
      {kId + " ." + kTcp, notChallenge("\"" + kId + " ." + kTcp + "\"")},
      {kId + "\n." + kTcp, notChallenge("\"" + kId + "\\n." + kTcp + "\"")},
      {kId + "." + kTcp + "\n" + kId + "." + kTcp, notChallenge("\"" + kId + "." + kTcp + "\\n" + kId + "." + kTcp + "\"")},
      // Quoting escapes double quotes, backslashes and control bytes.
      {"a\"b\\c\td\x01", notChallenge("\"a\\\"b\\\\c\\td\\x01\"")},
      // Web challenges, with a valid port or none, get the hint with the trimmed text twice.
      {web_a, "\"" + web_a + "\" is a web challenge. Open https://" + web_a + " in a browser instead of proxying it"},
      {" " + web_b + "\n", "\"" + web_b + "\" is a web challenge. Open https://" + web_b + " in a browser instead of proxying it"},
      // A web hostname with a bad port is just not a challenge hostname.
      {kId + "-0." + kWeb, notChallenge("\"" + kId + "-0." + kWeb + "\"")},
  };
  for (const RefuseCase& c : cases) {
    Result<std::string> got = NormalizeHostname(c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ShortHostname, CountsBytesOfTheFirstLabel) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // Lengths 12 and 13 stand on either side of the limit. A long text without a dot stays whole,
  // and one that ends at its first dot ends with the joiner's dot, as nothing follows to copy.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"short.example.text", "short.example.text"},
      {"abcdefghijkl.example", "abcdefghijkl.example"},                     // 12 bytes: unchanged
      {"abcdefghijklm.example", "abcdefgh" + ellipsis + ".example"},        // 13 bytes: shortened
      {"abcdefghijklmnopqrstuvwxyz-no-dot-at-all", "abcdefghijklmnopqrstuvwxyz-no-dot-at-all"},
      {"", ""},
      {"abcdefghijklm.", "abcdefgh" + ellipsis + "."},
      {"abcdefghijklm.a.b.c", "abcdefgh" + ellipsis + ".a.b.c"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(ShortHostname(input), want) << input;
}

// Only 8 id bytes and the suffix survive, so ports 1 and 31337 give the same text: a short form
// cannot serve as a key for a target.
TEST(ShortHostname, TargetsDifferingOnlyInPortShareTheShortForm) {
  EXPECT_EQ(ShortHostname(kId + "-1." + kTcp), ShortHostname(kId + "-31337." + kTcp));
}

}  // namespace
}  // namespace brenvo::proxy
