/*
 * Checks how text is read as a number, which selectors pick a target, and how a target's label and
 * view follow its name. The first test runs ParseInteger alone over a table. The others build
 * targets directly through a fixture, with no registry and no bound port. The acceptors refer to
 * the fixture's io_context, so that context must outlive the targets, which are locals of each
 * test body.
 */
#include "daemon/target.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>

#include "daemon/daemon_test_support.h"

namespace brenvo::daemon {
namespace {

using test_support::Hostname;

TEST(ParseInteger, AcceptsSignedDecimalWithinSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // The limits are tested from both sides: 9223372036854775808 is one past the maximum, yet the
  // same digits after a minus sign are the minimum and must parse.
  const Case cases[] = {
      {"13370", 13370},
      {"013370", 13370},
      {"+13370", 13370},
      {"-7", -7},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 13370", std::nullopt},
      {"13370 ", std::nullopt},
      {"x42", std::nullopt},
      {"42x", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInteger(c.text), c.value) << '"' << c.text << '"';
  }
}

class TargetTest : public ::testing::Test {
 protected:
  // The acceptor is never opened, so ports such as 13370 work whatever else is listening on the
  // machine. The null tunnel does no harm, since label, view and matches read only the hostname,
  // name and port.
  target Make(std::string hostname, std::string name, std::int64_t port) {
    boost::asio::ip::tcp::acceptor listener(ctx_);
    return target{std::move(hostname), std::move(name), port, std::move(listener), std::nullopt, nullptr};
  }
  boost::asio::io_context ctx_;
};

TEST_F(TargetTest, SelectorsPickByHostnameNameOrPortNumber) {
  const std::string host = Hostname(1);
  const target named = Make(host, "pwn", 13370);
  const target unnamed = Make(Hostname(2), "", 13371);
  // Cases point at the targets because the acceptor inside makes a target movable but not
  // copyable.
  struct Case {
    const target* t;
    std::string selector;
    bool matches;
  };
  std::string upper = host;
  upper[0] = 'H';
  const Case cases[] = {
      {&named, host, true},
      {&named, "pwn", true},
      {&named, "13370", true},
      {&named, "013370", true},
      {&named, "+13370", true},
      {&named, " 13370", false},
      {&named, "13370 ", false},
      {&named, upper, false},  // no case folding
      {&named, "PWN", false},
      {&named, " pwn", false},
      {&named, "13371", false},
      {&named, "", false},
      {&unnamed, "", false},  // an empty name picks nothing
      {&unnamed, proxy::ShortHostname(Hostname(2)), false},  // the label is not a selector
      {&unnamed, "13371", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t->matches(c.selector), c.matches) << '"' << c.selector << '"';
  }
}

TEST_F(TargetTest, LabelAndViewFollowTheName) {
  const target unnamed = Make(Hostname(3), "", 13370);
  EXPECT_EQ(unnamed.label(), proxy::ShortHostname(Hostname(3)));
  const control::Target view = unnamed.view();
  EXPECT_EQ(view, (control::Target{Hostname(3), "", 13370, "127.0.0.1:13370"}));

  target named = Make(Hostname(3), "heap", 65535);
  EXPECT_EQ(named.label(), "heap");
  named.name = "a\x1b[2Jb";  // from a hand-edited state file
  // The label spells the escape byte as the four printable characters \x1b, while the name field
  // keeps the raw byte.
  EXPECT_EQ(named.label(), "a\\x1b[2Jb");
  named.name = "heap";
  const control::Target before = named.view();
  EXPECT_EQ(before.LocalAddr, "127.0.0.1:65535");
  named.name = "stack";  // a view is a copy
  EXPECT_EQ(before.Name, "heap");
  EXPECT_EQ(named.view().Name, "stack");
}

}  // namespace
}  // namespace brenvo::daemon
