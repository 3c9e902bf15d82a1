/*
 * Checks that wrapping joins the messages and keeps the causes reachable, that errors match by
 * identity, and that a Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace brenvo {
namespace {

const Error kSentinel("no brenvo-proxy daemon is running");

TEST(ErrorTest, WrapKeepsCauseAndPrefixesContext) {
  const Error inner = Wrap("read /x/state.json", Error("permission denied"));
  const Error outer = Wrap("locate config directory", inner);
  EXPECT_EQ(outer.message(), "locate config directory: read /x/state.json: permission denied");
  EXPECT_TRUE(Is(outer, inner));
  // The search runs from wrapper to cause, not back.
  EXPECT_FALSE(Is(inner, outer));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  // Equal text in a node of its own, so it must not match the sentinel.
  const Error sameText(kSentinel.message());
  // This constructor takes the message whole, where Wrap would append the cause's text.
  const Error wrapped(kSentinel.message() + " (start one with: brenvo-proxy run)", kSentinel);
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(sameText, kSentinel));
  EXPECT_FALSE(Is(Error{}, kSentinel));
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
