#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace brenvo {
namespace {

const Error kSentinel("no brenvo-proxy daemon is running");

TEST(ErrorTest, WrapKeepsCauseAndPrefixesContext) {
  const Error inner = wrap("read /x/state.json", Error("permission denied"));
  const Error outer = wrap("locate config directory", inner);
  EXPECT_EQ(outer.message(), "locate config directory: read /x/state.json: permission denied");
  EXPECT_TRUE(is(outer, inner));
  EXPECT_FALSE(is(inner, outer));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  const Error sameText(kSentinel.message());
  const Error wrapped(kSentinel.message() + " (start one with: brenvo-proxy run)", kSentinel);
  EXPECT_TRUE(is(wrapped, kSentinel));
  EXPECT_FALSE(is(sameText, kSentinel));
  EXPECT_FALSE(is(Error{}, kSentinel));
}

TEST(ErrorTest, DefaultIsNoError) {
  EXPECT_FALSE(Error{});
  EXPECT_EQ(Error{}.message(), "");
  EXPECT_TRUE(Error("x"));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());

  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

}  // namespace
}  // namespace brenvo
