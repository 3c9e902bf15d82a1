#include "daemon/listen.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <memory>
#include <vector>

#include "daemon/daemon_test_support.h"

namespace brenvo::daemon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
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
    // The twin on [::1] at the same port, and only there.
    ASSERT_TRUE(bound->twin.has_value()) << c.what << ": " << bound->twin_missing.message();
    EXPECT_FALSE(bound->twin_missing) << c.what;
    EXPECT_EQ(bound->twin->local_endpoint(),
              tcp::endpoint(asio::ip::address_v6::loopback(), static_cast<unsigned short>(c.port)))
        << c.what;
    asio::ip::v6_only only_v6;
    bound->twin->get_option(only_v6);
    EXPECT_TRUE(only_v6.value()) << c.what;
  }
}

// A tool that reaches [::1] is served like one on 127.0.0.1: the twin
// accepts, and the pair is closed together by whoever drops the listener.
TEST_F(ListenTest, TwinAcceptsConnectionsOnV6Loopback) {
  auto bound = Listen(0);
  ASSERT_TRUE(bound.ok() && bound->twin.has_value());
  tcp::socket tool(ctx_);
  tool.connect(tcp::endpoint(asio::ip::address_v6::loopback(), static_cast<unsigned short>(bound->port)));
  tcp::socket served = bound->twin->accept();
  EXPECT_EQ(served.remote_endpoint(), tool.local_endpoint());
  tool.close();  // first, so that the port is left without a connection in TIME_WAIT
}

// Only 127.0.0.1 decides the port: another program on [::1] costs the
// target its twin, never its port, and the reason is the system's words.
TEST_F(ListenTest, PortTakenOnV6LoopbackKeepsThePortWithoutTwin) {
  const auto lowest = FreeLocalPorts(1)[0];
  const std::int64_t outside = FreeOutsidePort();
  struct Case {
    const char* what;
    std::int64_t held;
    std::int64_t requested;
  };
  const Case cases[] = {
      {"requested port", outside, outside},
      {"automatic port", lowest, 0},
  };
  for (const Case& c : cases) {
    HeldPort held(c.held, false, true, Family::kV6);
    auto bound = Listen(c.requested);
    ASSERT_TRUE(bound.ok()) << c.what << ": " << bound.error().message();
    EXPECT_EQ(bound->port, c.held) << c.what;
    EXPECT_FALSE(bound->reassigned) << c.what;
    EXPECT_FALSE(bound->twin.has_value()) << c.what;
    EXPECT_EQ(bound->twin_missing.message(), AddressInUse()) << c.what;
  }
}

// The listeners another program may hold a port with.
struct OtherListener {
  const char* what;
  bool any_address;
  bool reuse;
};
constexpr OtherListener kOtherListeners[] = {
    {"loopback listener", false, false},
    {"loopback listener with address reuse", false, true},
    {"wildcard listener", true, false},
    {"wildcard listener with address reuse", true, true},
};

// Other programs cannot slip onto the twin's port either: a scan of theirs
// that trusts its bind must see the port as taken.
TEST_F(ListenTest, TwinHoldsItsPortAgainstOtherPrograms) {
  for (const OtherListener& c : kOtherListeners) {
    auto bound = Listen(FreeOutsidePort());
    ASSERT_TRUE(bound.ok() && bound->twin.has_value()) << c.what;
    EXPECT_ANY_THROW(HeldPort(bound->port, c.any_address, c.reuse, Family::kV6)) << c.what;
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
  for (const OtherListener& c : kOtherListeners) {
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
    ASSERT_TRUE(bound.ok() && bound->twin.has_value());
    // One connection on each loopback, each closed by the daemon's side.
    for (tcp::acceptor* listener : {&bound->acceptor, &*bound->twin}) {
      tcp::socket client(ctx_);
      client.connect(listener->local_endpoint());
      tcp::socket served = listener->accept();
      served.shutdown(tcp::socket::shutdown_both);
      served.close();
      char byte;
      boost::system::error_code ec;
      client.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
  auto again = Listen(port);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->port, port);
  EXPECT_FALSE(again->reassigned);
  EXPECT_TRUE(again->twin.has_value()) << again->twin_missing.message();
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
