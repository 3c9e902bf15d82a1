// A tool's bytes through the tunnel to the gateway on port 443 of the
// challenge hostname, as nc or a script would send them.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "scenario.h"

namespace brenvo::e2e {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST_F(Scenario, EchoThroughTheTunnelWithHalfClose) {
  auto daemon = StartDaemon();
  const Outcome added = Cli({"add", Host("abcdefghijklmnopqrstuvwx")});
  ASSERT_EQ(added.exit_code, 0) << added.err;

  const int fd = ConnectLocal(13370);
  ASSERT_GE(fd, 0);
  const std::string payload = pattern(1 << 20);
  ASSERT_TRUE(SendAll(fd, payload.substr(0, 5)));
  EXPECT_EQ(ReadExactly(fd, 5), payload.substr(0, 5));
  std::thread writer([&] {
    SendAll(fd, payload.substr(5));
    ::shutdown(fd, SHUT_WR);  // the gateway sees close-notify and ends its side
  });
  const std::string rest = ReadToEnd(fd, 20000);
  writer.join();
  EXPECT_EQ(rest.size(), payload.size() - 5);
  EXPECT_TRUE(rest == payload.substr(5)) << "echoed bytes differ";
  ::close(fd);

  ASSERT_TRUE(gateway_->WaitUntil(
      [](const auto& sessions) { return !sessions.empty() && sessions.back().close_notify; }, std::chrono::seconds(5)));
  EXPECT_EQ(gateway_->Sessions().back().sni, Host("abcdefghijklmnopqrstuvwx"));
  StopDaemon(daemon);
}

TEST_F(Scenario, RequestThenHalfCloseGetsTheWholeResponse) {
  StartGateway(testsupport::GatewayMode::kRespondAfterCloseNotify);
  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", Host("bcdefghijklmnopqrstuvwxy-31337"), "--name", "pwn"}).exit_code, 0);

  const int fd = ConnectLocal(13370);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, pattern(100000)));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd), "received 100000 bytes\n");
  ::close(fd);
  StopDaemon(daemon);
}

TEST_F(Scenario, UnverifiableGatewayClosesTheLocalConnectionAndLogsOneLine) {
  // A certificate from a CA that nothing trusts cannot be verified.
  const testsupport::TestCA stranger;
  StartGateway(testsupport::GatewayMode::kEcho, &stranger);
  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", Host("cdefghijklmnopqrstuvwxyz"), "--name", "heap"}).exit_code, 0);

  const int fd = ConnectLocal(13370);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  const std::string line = "heap: TLS handshake with " + Host("cdefghijklmnopqrstuvwxyz") + ":443 failed: ";
  EXPECT_TRUE(daemon->WaitForErr(line, std::chrono::seconds(10))) << daemon->ErrSoFar();
  StopDaemon(daemon);
}

}  // namespace
}  // namespace brenvo::e2e
