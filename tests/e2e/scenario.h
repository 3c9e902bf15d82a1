#pragma once
// The fixture of the end-to-end tests: a fresh state directory, a test CA that
// the binary trusts through SSL_CERT_FILE, a TLS gateway on 127.0.0.1:443 and
// helpers that run the real binary.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "program.h"
#include "test_ca.h"
#include "tls_gateway.h"

namespace brenvo::e2e {

/// The build's TCP-challenge suffix.
std::string Suffix();

/// "<id>.<suffix>".
std::string Host(const std::string& id);

/// Every hostname the tests use; the sandbox maps them to 127.0.0.1.
std::vector<std::string> ChallengeHostnames();

/// Ten more for the long churn; the sandbox maps them to 127.0.0.1 too.
std::vector<std::string> SoakHostnames();

/// The test process's CA: the program trusts it through SSL_CERT_FILE on
/// Linux, and through the system CA bundle that Wine fills the Windows ROOT
/// store from.
const testsupport::TestCA& SharedCA();

/// Skips the running test when the program under test is the Windows build.
#define SKIP_ON_WINDOWS(reason) \
  if (::brenvo::e2e::OnWindows()) GTEST_SKIP() << "not on Windows: " << (reason)

class Scenario : public testing::Test {
 public:
  using Env = std::map<std::string, std::string>;

 protected:
  void SetUp() override;

  /// Serves `mode` on 127.0.0.1:443 until the test ends (replacing any
  /// gateway), with a certificate from `issuer` (the shared CA when null).
  void StartGateway(testsupport::GatewayMode mode, const testsupport::TestCA* issuer = nullptr);
  /// The same with the mode's settings in `options`; the names, address and
  /// port are the fixture's.
  void StartGateway(testsupport::GatewayOptions options, const testsupport::TestCA* issuer = nullptr);
  /// An echoing gateway, the same way, that presents `certificate`.
  void StartGateway(const testsupport::CertifiedKey& certificate);

  /// Runs `brenvo-proxy args...` to completion.
  Outcome Cli(const std::vector<std::string>& args);

  /// Starts `brenvo-proxy run args...` and waits until it serves: its table
  /// has `targets` lines, or with none its "no targets" notice was written.
  /// A `launcher` (a command and its arguments, such as prlimit) runs the
  /// program instead of the test process running it directly.
  std::unique_ptr<Process> StartDaemon(std::size_t targets = 0, const std::vector<std::string>& args = {},
                                       const std::vector<std::string>& launcher = {});

  /// Stops a daemon with SIGINT and returns its outcome.
  Outcome StopDaemon(std::unique_ptr<Process>& daemon);

  /// The state file: as this test sees it, and as the program names it.
  std::string StateFile() const;
  std::string ProgramStateFile() const;
  std::string ReadState() const;
  void WriteState(const std::string& text) const;

  Env env_;
  std::unique_ptr<testsupport::TempDir> home_;
  std::unique_ptr<testsupport::TlsGateway> gateway_;
};

/// The control port a state file's text records; -1 when it records none.
int SavedControlPort(const std::string& state);

/// Connects to 127.0.0.1:`port`; -1 on failure.
int ConnectLocal(int port);

/// Connects to `address` (an IPv4 or IPv6 literal, such as "::1") at `port`;
/// -1 on failure.
int ConnectTo(const std::string& address, int port);

/// The first address the system's resolver gives for `name`, as text; empty
/// when it gives none.
std::string FirstAddressOf(const std::string& name);

/// A control API request (HTTP/1.1, the connection closed after the answer);
/// a body makes it a JSON request.
std::string HttpRequest(const std::string& method, const std::string& path, int port, const std::string& body = "");

/// Sends `request` to 127.0.0.1:`port` on a connection of its own and returns
/// the whole answer.
std::string AnswerTo(int port, const std::string& request);

/// Writes everything; false on failure.
bool SendAll(int fd, const std::string& bytes);

/// Reads until end of stream (or `limit_ms` passes); the bytes read.
std::string ReadToEnd(int fd, int limit_ms = 10000);

/// `n` bytes of a fixed pattern that repeats only every 251 bytes, so that a
/// lost, doubled or reordered stretch shows.
std::string Pattern(std::size_t n);

/// How the connection on `fd` ends, as a tool reading it sees it: "reset",
/// "end of stream", "data", or that nothing came within 30 s.
std::string HowItEnds(int fd);

/// Reads exactly `n` bytes (or until end of stream / `limit_ms`).
std::string ReadExactly(int fd, std::size_t n, int limit_ms = 10000);

}  // namespace brenvo::e2e
