// The owner of a loopback connection's other end, told by the system.
#include "daemon/peer_user.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace brenvo::daemon {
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
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // nobody connects, then waits until the parent has looked.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(loopback.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    char byte;
    ::close(done[1]);
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(done[0]);
  tcp::socket accepted = loopback.acceptor.accept();
  EXPECT_FALSE(PeerIsOwnUser(accepted));
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
}  // namespace brenvo::daemon
