// The owner of a loopback connection's other end, told by the system.
#include "peer/peer_user.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#ifndef _WIN32
#include <unistd.h>

#include "other_user.h"
#endif

namespace brenvo::peer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Loopback {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Polls `check` until it returns `want` or `timeout` passes.
template <class Check>
bool becomes(bool want, Check check, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (check() != want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(PeerUser, OwnConnectionIsOwnUserUntilThePeerIsGone) {
  Loopback loopback;
  tcp::socket client(loopback.ctx);
  client.connect(loopback.acceptor.local_endpoint());
  tcp::socket accepted = loopback.acceptor.accept();
  EXPECT_TRUE(PeerIsOwnUser(accepted));

  // A closed socket lingers without its owner (shown as root on Linux), so
  // a closed peer proves nothing, whoever runs the daemon.
  client.close();
  EXPECT_TRUE(becomes(false, [&] { return PeerIsOwnUser(accepted); }));
}

TEST(PeerUser, UnconnectedSocketHasNoOwner) {
  Loopback loopback;
  tcp::socket lonely(loopback.ctx);
  EXPECT_FALSE(PeerIsOwnUser(lonely));
}

#ifndef _WIN32
TEST(PeerUser, AnotherUsersConnectionIsNotOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Loopback loopback;
  testsupport::ConnectionFromNobody nobody(loopback.port());
  ASSERT_TRUE(nobody.Started());
  tcp::socket accepted = loopback.acceptor.accept();
  EXPECT_FALSE(PeerIsOwnUser(accepted));
  EXPECT_TRUE(nobody.Finish());
}
#endif

}  // namespace
}  // namespace brenvo::peer
