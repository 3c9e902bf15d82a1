#include "daemon/listen.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "daemon/daemon_test_support.h"

namespace brenvo::daemon {
namespace {

using namespace test_support;

class ListenTest : public ::testing::Test {
 protected:
  Result<Listener> Listen(std::int64_t requested) { return listen(ctx_.get_executor(), requested); }
  boost::asio::io_context ctx_;
};

TEST_F(ListenTest, RequestedPortOrLowestFreeOfTheRange) {
  const auto lowest = FreeLocalPorts(2);
  const std::int64_t outside = FreeOutsidePort();
  struct Case {
    const char* what;
    std::int64_t requested;
    std::int64_t port;
    bool reassigned;
  };
  const Case cases[] = {
      {"none requested", 0, lowest[0], false},
      {"free port outside the range", outside, outside, false},
      {"free port inside the range", lowest[1], lowest[1], false},
      {"negative port", -1, lowest[0], true},
      {"port beyond 65535", 65536, lowest[0], true},
  };
  for (const Case& c : cases) {
    auto bound = Listen(c.requested);
    ASSERT_TRUE(bound.ok()) << c.what << ": " << bound.error().message();
    EXPECT_EQ(bound->port, c.port) << c.what;
    EXPECT_EQ(bound->reassigned, c.reassigned) << c.what;
    EXPECT_EQ(bound->acceptor.local_endpoint().port(), c.port) << c.what;
    EXPECT_EQ(bound->acceptor.local_endpoint().address().to_string(), "127.0.0.1") << c.what;
  }
}

TEST_F(ListenTest, PortInUseIsNeverBoundTwice) {
  const auto lowest = FreeLocalPorts(2);
  HeldPort held(lowest[0]);

  auto automatic = Listen(0);
  ASSERT_TRUE(automatic.ok());
  EXPECT_EQ(automatic->port, lowest[1]);
  EXPECT_FALSE(automatic->reassigned);

  // The daemon's own listener counts as "in use" for the next choice too.
  const auto next = FreeLocalPorts(1)[0];
  auto pinned_busy = Listen(lowest[0]);
  ASSERT_TRUE(pinned_busy.ok());
  EXPECT_EQ(pinned_busy->port, next);
  EXPECT_TRUE(pinned_busy->reassigned);

  auto twice = BindLoopback(ctx_.get_executor(), automatic->port);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), fmt::format("listen tcp 127.0.0.1:{}: bind: {}", automatic->port, AddressInUse()));
}

TEST_F(ListenTest, OtherProgramsListenersAlwaysHoldTheirPort) {
  struct Case {
    const char* what;
    bool any_address;
    bool reuse;
  };
  const Case cases[] = {
      {"loopback listener", false, false},
      {"loopback listener with address reuse", false, true},
      {"wildcard listener", true, false},
      {"wildcard listener with address reuse", true, true},
  };
  for (const Case& c : cases) {
    HeldPort held(FreeOutsidePort(), c.any_address, c.reuse);
    EXPECT_FALSE(BindLoopback(ctx_.get_executor(), held.port()).ok()) << c.what;
    auto moved = Listen(held.port());
    ASSERT_TRUE(moved.ok()) << c.what;
    EXPECT_TRUE(moved->reassigned) << c.what;
  }
}

// A connection the daemon closed first lingers in TIME_WAIT on the target's
// port; a restarted daemon must still get that port back.
TEST_F(ListenTest, ClosedConnectionsDoNotHoldThePort) {
  const std::int64_t port = FreeLocalPorts(1)[0];
  {
    auto bound = Listen(port);
    ASSERT_TRUE(bound.ok());
    boost::asio::ip::tcp::socket client(ctx_);
    client.connect(bound->acceptor.local_endpoint());
    boost::asio::ip::tcp::socket served = bound->acceptor.accept();
    served.shutdown(boost::asio::ip::tcp::socket::shutdown_both);
    served.close();  // the daemon's side closes first
    char byte;
    boost::system::error_code ec;
    client.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
  }
  auto again = Listen(port);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->port, port);
  EXPECT_FALSE(again->reassigned);
}

TEST_F(ListenTest, FullRangeFailsAndHoldsNothing) {
  std::vector<std::unique_ptr<HeldPort>> held;
  for (std::int64_t port = kFirstLocalPort; port <= kLastLocalPort; ++port) {
    if (PortIsFree(port)) held.push_back(std::make_unique<HeldPort>(port));
  }
  const std::int64_t busy_outside = FreeOutsidePort();
  HeldPort outside(busy_outside);

  for (std::int64_t requested : {std::int64_t{0}, busy_outside, kFirstLocalPort}) {
    auto bound = Listen(requested);
    ASSERT_FALSE(bound.ok()) << requested;
    EXPECT_EQ(bound.error().message(), "no free local port between 13370 and 13869");
  }
  // A failed scan leaves nothing bound: one port freed is found at once.
  const std::int64_t last = held.back()->port();
  held.pop_back();
  auto bound = Listen(0);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->port, last);
}

TEST_F(ListenTest, ControlPortZeroLetsTheSystemChoose) {
  auto bound = BindLoopback(ctx_.get_executor(), 0);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  EXPECT_NE(bound->local_endpoint().port(), 0);
  EXPECT_FALSE(BindLoopback(ctx_.get_executor(), 65536).ok());
  EXPECT_FALSE(BindLoopback(ctx_.get_executor(), -1).ok());
}

}  // namespace
}  // namespace brenvo::daemon
