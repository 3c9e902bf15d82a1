/*
 * Checks trimming and repair of UTF-8 on short byte strings, malformed ones included.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace brenvo::utf8 {
namespace {

TEST(Utf8Test, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  a b\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");        // U+00A0, U+3000
  EXPECT_EQ(TrimSpace("\xc2\x85\xe2\x80\xa9y\v\f\r"), "y");  // U+0085, U+2029
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bz"), "\xe2\x80\x8bz");  // U+200B is not white space
  // The invalid byte stops the trimming from the right, so just the space after it goes.
  EXPECT_EQ(TrimSpace("a\xff "), "a\xff");
}

TEST(Utf8Test, ToValidReplacesEachBadByte) {
  EXPECT_EQ(ToValid("ok\xc3\xa9"), "ok\xc3\xa9");
  // Two bad bytes give two U+FFFD, not one for the run.
  EXPECT_EQ(ToValid("a\xff\xfe"), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValid("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
}

}  // namespace
}  // namespace brenvo::utf8
