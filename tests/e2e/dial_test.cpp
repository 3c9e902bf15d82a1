// Reaching the gateway when the network is not kind: a challenge name whose
// first address never answers, and a name lookup that never returns while
// other targets are in use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sandbox.h"
#include "scenario.h"

namespace brenvo::e2e {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine, far shorter than the 10 s dial limit
// that a dead address or a stuck lookup would use up before the fix.
constexpr int kPromptMs = 5000;

class UnkindNetwork : public Scenario {
 protected:
  // Sends "ping" through the target on `port` and waits for the echo.
  static bool echoes(int port) {
    const int fd = ConnectLocal(port);
    if (fd < 0) return false;
    const bool echoed = SendAll(fd, "ping") && ReadExactly(fd, 4, kPromptMs) == "ping";
    ::close(fd);
    return echoed;
  }
};

// A descriptor that is closed with its scope.
struct Fd {
  explicit Fd(int value) : value(value) {}
  ~Fd() {
    if (value >= 0) ::close(value);
  }
  int value;
};

// A listener on [::1]:443 whose accept queue is full and never drained: the
// kernel drops every further SYN to it, as on a network where IPv6 is broken
// somewhere on the path.
struct DeadIpv6Gateway {
  DeadIpv6Gateway() {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(443);
    addr.sin6_addr = in6addr_loopback;
    const int only_v6 = 1;
    ::setsockopt(listener.value, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
    ok = ::bind(listener.value, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::listen(listener.value, 0) == 0 &&
         ::connect(filler.value, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  Fd listener{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Fd filler{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  bool ok = false;
};

TEST_F(UnkindNetwork, ADeadFirstAddressDoesNotHoldUpTheWorkingOne) {
  const std::string host = Host("efghijklmnopqrstuvwxyzab");
  std::string hosts = "127.0.0.1 localhost\n::1 " + host + "\n127.0.0.1 " + host + "\n";
  for (const std::string& name : ChallengeHostnames()) hosts += "127.0.0.1 " + name + "\n";
  FileOverlay hosts_file("/etc/hosts", hosts);
  ASSERT_EQ(hosts_file.error(), "");
  DeadIpv6Gateway dead;
  ASSERT_TRUE(dead.ok) << std::strerror(errno);
  ASSERT_EQ(FirstAddressOf(host), "::1") << "the dead address must be the one the system prefers";

  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", host}).exit_code, 0);
  EXPECT_TRUE(echoes(13370)) << daemon->ErrSoFar();
  EXPECT_TRUE(echoes(13370)) << daemon->ErrSoFar();
  StopDaemon(daemon);
}

// A DNS server that takes every query and never answers: a UDP socket on
// 127.0.0.1:53 that nobody reads.
struct SilentDnsServer {
  SilentDnsServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(socket.value, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Whether a query has arrived within `limit_ms`; it stays unread.
  bool queried(int limit_ms) const {
    pollfd p{socket.value, POLLIN, 0};
    return ::poll(&p, 1, limit_ms) == 1;
  }
  Fd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  bool ok = false;
};

TEST_F(UnkindNetwork, ALookupThatNeverReturnsDoesNotHoldUpOtherTargets) {
  SilentDnsServer dns;
  ASSERT_TRUE(dns.ok) << std::strerror(errno);
  // The resolver waits far longer than the dial limit for the silent server.
  FileOverlay resolv("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  FileOverlay nsswitch("/etc/nsswitch.conf", "hosts: files dns\n");
  ASSERT_EQ(resolv.error(), "");
  ASSERT_EQ(nsswitch.error(), "");

  const std::string lost = Host("fghijklmnopqrstuvwxyzabc");  // not in the hosts file
  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", lost, "--name", "lost"}).exit_code, 0);
  ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx"), "--name", "found"}).exit_code, 0);

  const Fd stuck(ConnectLocal(13370));
  ASSERT_GE(stuck.value, 0);
  ASSERT_TRUE(dns.queried(10000)) << "the lookup of " << lost << " never reached the DNS server";
  // While that lookup hangs, the other target answers at once, every time:
  // connections go to the daemon's workers in turn (at most one per core),
  // so twice as many as cores meet the worker that holds the stuck lookup.
  const unsigned tries = 2 * std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < tries; ++i) EXPECT_TRUE(echoes(13371)) << "connection " << i << "\n" << daemon->ErrSoFar();
  // The stuck connection ends at the dial limit with the usual line.
  EXPECT_TRUE(daemon->WaitForErr("lost: cannot reach the gateway at " + lost + ":443: name resolution timed out", 20s))
      << daemon->ErrSoFar();
  StopDaemon(daemon);
}

}  // namespace
}  // namespace brenvo::e2e
