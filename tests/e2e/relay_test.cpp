// A tool's bytes through the tunnel to the gateway on port 443 of the
// challenge hostname, as nc or a script would send them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "scenario.h"

namespace brenvo::e2e {
namespace {

TEST_F(Scenario, EchoThroughTheTunnelWithHalfClose) {
  auto daemon = StartDaemon();
  const Outcome added = Cli({"add", Host("abcdefghijklmnopqrstuvwx")});
  ASSERT_EQ(added.exit_code, 0) << added.err;

  const int fd = ConnectLocal(13370);
  ASSERT_GE(fd, 0);
  const std::string payload = Pattern(1 << 20);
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
  ASSERT_TRUE(SendAll(fd, Pattern(100000)));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd), "received 100000 bytes\n");
  ::close(fd);
  StopDaemon(daemon);
}

// Gateways send the intermediates below the trusted root; the platform's
// verification must build the chain through them (on Windows the chain
// engine sees them only when they are handed over).
TEST_F(Scenario, GatewayCertifiedThroughAnIntermediateIsTrusted) {
  const std::unique_ptr<testsupport::TestCA> intermediate = SharedCA().NewIntermediate();
  StartGateway(intermediate->Issue({"*." + Suffix()}));
  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx")}).exit_code, 0);

  const int fd = ConnectLocal(13370);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "ping"));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd), "ping");
  ::close(fd);
  StopDaemon(daemon);
}

// A tunnel that cannot be set up resets the tool's connection, so that nc or
// pwntools report an error instead of a challenge that hung up; the reason is
// the daemon's one line. A refused certificate is refused by the platform's
// own verification, in its words: OpenSSL's on Linux, Windows' chain engine
// on Windows (where the test CA is in the ROOT store).
TEST_F(Scenario, TunnelThatCannotBeSetUpResetsTheToolsConnectionAndLogsOneLine) {
  const testsupport::TestCA stranger;  // a CA that nothing trusts
  struct Case {
    std::string name;
    std::function<void()> gateway;
    std::string line;
  };
  const std::string host = Host("cdefghijklmnopqrstuvwxyz");
  const std::string refused = "heap: TLS handshake with " + host + ":443 failed: certificate verify failed: ";
  const bool windows = OnWindows();
  const auto excluding_host = SharedCA().NewIntermediate({.name_constraints = "excluded;DNS:" + host});
  const auto excluding_suffix = SharedCA().NewIntermediate({.name_constraints = "excluded;DNS:" + Suffix()});
  const std::vector<Case> cases = {
      {"unreachable gateway", [&] { gateway_.reset(); }, "heap: cannot reach the gateway at " + host + ":443: "},
      {"wrong name", [&] { StartGateway(SharedCA().Issue({"*.web.example", "cdefghijklmnopqrstuvwxyz.example"})); },
       refused + (windows ? "the certificate's name does not match the host name" : "hostname mismatch")},
      {"expired", [&] { StartGateway(SharedCA().IssueExpired({"*." + Suffix()})); },
       refused + (windows ? "the certificate has expired or is not yet valid" : "certificate has expired")},
      {"unknown CA", [&] { StartGateway(stranger.Issue({"*." + Suffix()})); },
       refused + (windows ? "the certificate chain could not be built to a trusted root authority"
                          : "unable to get local issuer certificate")},
      // The web's rules on chains the platform trusts: the same words on
      // every platform.
      {"common name only", [&] { StartGateway(SharedCA().IssueWith({.common_name = host, .alt_names = false})); },
       refused + "the gateway's certificate names its host only in the common name"},
      {"wildcard past a name constraint", [&] { StartGateway(excluding_host->Issue({"*." + Suffix()})); },
       refused + "the gateway's certificate's wildcard reaches a name excluded by its issuer"},
      {"excluded by a name constraint", [&] { StartGateway(excluding_suffix->Issue({"*." + Suffix()})); },
       refused + "the gateway's certificate is outside its issuer's name constraints"},
      {"1024-bit RSA key",
       [&] { StartGateway(SharedCA().IssueWith({.names = {"*." + Suffix()}, .key = testsupport::KeyKind::kRsa1024})); },
       refused + "the gateway's certificate has a 1024-bit RSA key"},
  };
  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", host, "--name", "heap"}).exit_code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.gateway();
    const int fd = ConnectLocal(13370);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HowItEnds(fd), "reset");
    ::close(fd);
    EXPECT_TRUE(daemon->WaitForErr(c.line, std::chrono::seconds(10))) << daemon->ErrSoFar();
  }
  const Outcome stopped = StopDaemon(daemon);
  std::size_t lines = 0;
  for (std::size_t at = stopped.err.find("heap: "); at != std::string::npos; at = stopped.err.find("heap: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, cases.size()) << "one line per failed connection:\n" << stopped.err;
}

}  // namespace
}  // namespace brenvo::e2e
