#include "proxy/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "proxy/dial.h"
#include "proxy/hostname.h"
#include "test_ca.h"
#include "tls_gateway.h"

namespace brenvo::proxy {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::GatewayMode;
using testsupport::GatewayOptions;
using testsupport::GatewaySession;
using testsupport::TestCA;
using testsupport::TlsGateway;

const std::string kHost = "abcdefghijklmnopqrstuvwx." + std::string(TCPSuffix);
const std::string kLabel = "pwn";

const TestCA& testCA() {
  static const TestCA ca;
  return ca;
}

GatewayOptions gatewayOptions(GatewayMode mode, std::string response = "") {
  GatewayOptions options;
  options.mode = mode;
  options.names = {"*." + std::string(TCPSuffix)};
  options.response = std::move(response);
  return options;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

/// Diagnostic lines and dialled addresses, shared with the tunnel's callbacks.
struct Record {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<std::string> addresses;

  bool waitForLines(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return lines.size() >= count; });
  }
  std::vector<std::string> linesNow() {
    std::lock_guard lock(mu);
    return lines;
  }
};

/// A dial that sends every connection to 127.0.0.1 at the address's port, as
/// if the challenge hostname resolved to the loopback interface.
DialFunc loopbackDial(std::shared_ptr<Record> record) {
  return [record](asio::any_io_executor executor, std::string address, std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(record->mu);
      record->addresses.push_back(address);
    }
    std::string port = SplitHostPort(address)->port;
    return DialTcp(std::move(executor), "127.0.0.1:" + port, deadline, 5s);
  };
}

ErrorfFunc recordLines(std::shared_ptr<Record> record) {
  return [record](const std::string& line) {
    std::lock_guard lock(record->mu);
    record->lines.push_back(line);
    record->changed.notify_all();
  };
}

/// The daemon's side in miniature: a loopback listener on its own thread whose
/// accept loop hands every connection to the tunnel exactly as the daemon does.
class Harness {
 public:
  Harness(Config config, std::string hostname = kHost) : acceptor_(io_) {
    tunnel_ = NewTunnel(std::move(hostname), kLabel, std::move(config));
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Harness() {
    asio::post(io_, [this] { acceptor_.close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t Port() const { return port_; }

  /// Drops the harness's own reference: running connections must keep the tunnel.
  void DropTunnel() {
    std::promise<void> done;
    asio::post(io_, [&] {
      tunnel_.reset();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (!tunnel_) continue;
      asio::co_spawn(
          socket.get_executor(),
          [tunnel = tunnel_, s = std::move(socket)]() mutable { return tunnel->Handle(std::move(s)); },
          asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  std::shared_ptr<const Tunnel> tunnel_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// The local tool: a plain blocking TCP client with time limits on reads.
class Tool {
 public:
  explicit Tool(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Tool() { close(fd_); }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void CloseWrite() { shutdown(fd_, SHUT_WR); }

  /// Reads until end of stream, `want` bytes, an error or the limit.
  std::string Read(std::size_t want = SIZE_MAX, std::chrono::milliseconds limit = 20s) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (data.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        timed_out_ = true;
        break;
      }
      ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, want - data.size()), 0);
      if (n <= 0) {
        eof_ = n == 0;
        closed_ = n == 0 || errno == ECONNRESET;
        break;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }

  bool eof() const { return eof_; }
  /// Ended by the peer: end of stream, or a reset when the tunnel closed
  /// with bytes of ours still unread.
  bool closed() const { return closed_; }
  bool timedOut() const { return timed_out_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool closed_ = false;
  bool timed_out_ = false;
};

struct TunnelSetup {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  Config config;
};

TunnelSetup setupFor(std::uint16_t gateway_port) {
  TunnelSetup setup;
  setup.config.Port = gateway_port;
  setup.config.RootCAs = testCA().TrustStore();
  setup.config.Dial = loopbackDial(setup.record);
  setup.config.Errorf = recordLines(setup.record);
  return setup;
}

bool waitForSession(const TlsGateway& gateway, std::size_t index, const std::function<bool(const GatewaySession&)>& done) {
  return gateway.WaitUntil([&](const std::vector<GatewaySession>& s) { return s.size() > index && done(s[index]); }, 20s);
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(Tunnel, RelaysSeveralMebibytesExactlyBothWaysAndEndsWithCloseNotify) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kEcho));
  TunnelSetup setup = setupFor(gateway.Port());
  Harness harness(setup.config);

  const std::string payload = randomBytes(6 * 1024 * 1024 + 12345, 1);
  Tool tool(harness.Port());
  ASSERT_TRUE(tool.connected());
  std::thread writer([&] {
    tool.Send(payload);
    tool.CloseWrite();
  });
  std::string echoed = tool.Read();
  writer.join();

  EXPECT_TRUE(tool.eof());
  ASSERT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload) << "bytes differ";
  ASSERT_TRUE(waitForSession(gateway, 0, [](const GatewaySession& s) { return s.finished; }));
  GatewaySession session = gateway.Sessions()[0];
  EXPECT_EQ(session.sni, kHost);
  EXPECT_TRUE(session.close_notify);
  EXPECT_TRUE(session.received == payload);
  EXPECT_THAT(setup.record->linesNow(), testing::IsEmpty());
  std::lock_guard lock(setup.record->mu);
  EXPECT_THAT(setup.record->addresses, testing::ElementsAre(kHost + ":" + std::to_string(gateway.Port())));
}

TEST(Tunnel, RequestThenLocalHalfCloseStillReceivesTheWholeResponse) {
  const std::string response = randomBytes(2 * 1024 * 1024, 2);
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kRespondAfterCloseNotify, response));
  TunnelSetup setup = setupFor(gateway.Port());
  Harness harness(setup.config);

  const std::string request = "GET /flag HTTP/1.0\r\n\r\n";
  Tool tool(harness.Port());
  ASSERT_TRUE(tool.Send(request));
  tool.CloseWrite();
  std::string got = tool.Read();

  EXPECT_TRUE(tool.eof());
  EXPECT_EQ(got.size(), response.size());
  EXPECT_TRUE(got == response);
  ASSERT_TRUE(waitForSession(gateway, 0, [](const GatewaySession& s) { return s.finished; }));
  GatewaySession session = gateway.Sessions()[0];
  EXPECT_TRUE(session.close_notify);
  EXPECT_EQ(session.received, request);  // the close-notify came after the whole request
}

TEST(Tunnel, GatewayEndingFirstGivesTheToolEndOfStreamWhileItCanStillSend) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kSendFirstThenClose, "banner\n"));
  TunnelSetup setup = setupFor(gateway.Port());
  Harness harness(setup.config);

  Tool tool(harness.Port());
  EXPECT_EQ(tool.Read(), "banner\n");
  EXPECT_TRUE(tool.eof());

  // Only this connection holds the tunnel now; no time limit ends it either.
  harness.DropTunnel();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(tool.Send("late answer"));
  ASSERT_TRUE(waitForSession(gateway, 0, [](const GatewaySession& s) { return s.received == "late answer"; }));
  ASSERT_TRUE(tool.Send(" and more"));
  tool.CloseWrite();
  ASSERT_TRUE(waitForSession(gateway, 0, [](const GatewaySession& s) { return s.finished; }));
  GatewaySession session = gateway.Sessions()[0];
  EXPECT_EQ(session.received, "late answer and more");
  EXPECT_TRUE(session.close_notify);
  EXPECT_THAT(setup.record->linesNow(), testing::IsEmpty());
}

TEST(Tunnel, RefusesGatewaysWhoseCertificateDoesNotVerify) {
  TestCA other_ca;
  struct Case {
    std::string name;
    std::unique_ptr<TlsGateway> gateway;
    std::string reason;
  };
  std::vector<Case> cases;
  GatewayOptions wrong_name = gatewayOptions(GatewayMode::kEcho);
  wrong_name.names = {"*.web.example", "abcdefghijklmnopqrstuvwx.other.example"};
  cases.push_back({"wrong name", std::make_unique<TlsGateway>(testCA(), wrong_name), "hostname mismatch"});
  cases.push_back({"unknown CA", std::make_unique<TlsGateway>(other_ca, gatewayOptions(GatewayMode::kEcho)),
                   "unable to get local issuer certificate"});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelSetup setup = setupFor(c.gateway->Port());
    Harness harness(setup.config);
    Tool tool(harness.Port());
    ASSERT_TRUE(tool.Send("secret request"));
    EXPECT_EQ(tool.Read(), "");
    EXPECT_TRUE(tool.closed());
    ASSERT_TRUE(setup.record->waitForLines(1, 10s));
    EXPECT_EQ(setup.record->linesNow()[0], kLabel + ": TLS handshake with " + kHost + ":" +
                                               std::to_string(c.gateway->Port()) +
                                               " failed: certificate verify failed: " + c.reason);
    ASSERT_TRUE(waitForSession(*c.gateway, 0, [](const GatewaySession& s) { return s.finished; }));
    EXPECT_FALSE(c.gateway->Sessions()[0].handshake_ok);
    EXPECT_EQ(c.gateway->Sessions()[0].received, "");
  }
}

TEST(Tunnel, SilentGatewayIsGivenUpAtTheHandshakeLimit) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kSilent));
  TunnelSetup setup = setupFor(gateway.Port());
  setup.config.DialTimeout = 5s;
  setup.config.HandshakeTimeout = 400ms;
  Harness harness(setup.config);

  auto started = std::chrono::steady_clock::now();
  Tool tool(harness.Port());
  EXPECT_EQ(tool.Read(), "");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(tool.eof());
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 4s);
  ASSERT_TRUE(setup.record->waitForLines(1, 5s));
  EXPECT_EQ(setup.record->linesNow()[0],
            kLabel + ": TLS handshake with " + kHost + ":" + std::to_string(gateway.Port()) + " failed: timed out");
  EXPECT_FALSE(gateway.Sessions()[0].received.empty()) << "the client hello was sent";
}

// A dial that takes longer than its own limit leaves less than the handshake
// limit: dial and handshake together never exceed DialTimeout + HandshakeTimeout.
TEST(Tunnel, DialAndHandshakeTogetherStayWithinBothLimits) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kSilent));
  TunnelSetup setup = setupFor(gateway.Port());
  setup.config.DialTimeout = 500ms;
  setup.config.HandshakeTimeout = 3s;
  DialFunc loopback = setup.config.Dial;
  setup.config.Dial = [loopback](asio::any_io_executor executor, std::string address,
                                 std::chrono::steady_clock::time_point deadline) -> asio::awaitable<Result<tcp::socket>> {
    asio::steady_timer slow(executor, 2500ms);
    co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await loopback(executor, address, deadline);
  };
  Harness harness(setup.config);

  auto started = std::chrono::steady_clock::now();
  Tool tool(harness.Port());
  EXPECT_EQ(tool.Read(), "");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 3300ms);
  EXPECT_LT(elapsed, 5s) << "the handshake got its full limit after a late dial";
  ASSERT_TRUE(setup.record->waitForLines(1, 5s));
  EXPECT_THAT(setup.record->linesNow()[0], HasSubstr("failed: timed out"));
}

TEST(Tunnel, UnreachableGatewayIsReportedWithItsAddress) {
  // A port nobody listens on: bind one, note it, close it.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &size);
  const std::uint16_t closed_port = ntohs(addr.sin_port);
  close(probe);

  // A listener whose accept queue is full: further connects get no answer.
  int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sin_port = 0;
  bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(full, 0);
  size = sizeof addr;
  getsockname(full, reinterpret_cast<sockaddr*>(&addr), &size);
  const std::uint16_t full_port = ntohs(addr.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(filler);
  }
  std::this_thread::sleep_for(100ms);

  struct Case {
    std::string name;
    std::string hostname;
    std::uint16_t port;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"refused", "127.0.0.1", closed_port, "connection refused"},
      {"no answer", "127.0.0.1", full_port, "connection timed out"},
      {"unknown name", "no-such-host.invalid", 443, "lookup no-such-host.invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<Record>();
    Config config;  // the plain TCP dial
    config.Port = c.port;
    config.DialTimeout = 500ms;
    config.HandshakeTimeout = 500ms;
    config.Errorf = recordLines(record);
    Harness harness(config, c.hostname);
    Tool tool(harness.Port());
    EXPECT_EQ(tool.Read(), "");
    EXPECT_TRUE(tool.eof());
    ASSERT_TRUE(record->waitForLines(1, 10s));
    EXPECT_THAT(record->linesNow()[0], StartsWith(kLabel + ": cannot reach the gateway at " + c.hostname + ":" +
                                                  std::to_string(c.port) + ": " + c.cause));
  }
  for (int filler : fillers) close(filler);
  close(full);
}

TEST(Tunnel, ManySimultaneousConnectionsEachGetTheirOwnHandshake) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kEcho));
  TunnelSetup setup = setupFor(gateway.Port());
  Harness harness(setup.config);

  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<Tool>> tools;
  for (int i = 0; i < kConnections; ++i) {
    tools.push_back(std::make_unique<Tool>(harness.Port()));
    ASSERT_TRUE(tools.back()->connected());
  }
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(tools[i]->Send("connection " + std::to_string(i)));
    tools[i]->CloseWrite();
  }
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(tools[i]->Read(), "connection " + std::to_string(i));
    EXPECT_TRUE(tools[i]->eof());
  }
  EXPECT_EQ(gateway.Accepted(), static_cast<std::size_t>(kConnections));
  EXPECT_EQ(gateway.Handshakes(), static_cast<std::size_t>(kConnections));
  EXPECT_THAT(setup.record->linesNow(), testing::IsEmpty());
}

TEST(Tunnel, FailingConnectionsLeaveNoDescriptorsBehind) {
  GatewayOptions wrong_name = gatewayOptions(GatewayMode::kEcho);
  wrong_name.names = {"elsewhere.example"};
  TlsGateway wrong(testCA(), wrong_name);
  TlsGateway silent(testCA(), gatewayOptions(GatewayMode::kSilent));
  TunnelSetup to_wrong = setupFor(wrong.Port());
  TunnelSetup to_silent = setupFor(silent.Port());
  to_silent.config.HandshakeTimeout = 200ms;
  TunnelSetup to_nowhere = setupFor(1);  // nothing listens on port 1 of the loopback interface
  Harness wrong_harness(to_wrong.config);
  Harness silent_harness(to_silent.config);
  Harness nowhere_harness(to_nowhere.config);
  // Warm up once so that lazily made process-wide descriptors exist before counting.
  { Tool(wrong_harness.Port()).Read(); }
  ASSERT_TRUE(to_wrong.record->waitForLines(1, 10s));
  ASSERT_TRUE(wrong.WaitUntil([](const auto& s) { return s[0].finished; }, 10s));

  const std::size_t before = openDescriptors();
  constexpr int kRounds = 100;
  constexpr int kBatch = 25;  // the silent gateway's limit runs once per batch, not once per connection
  for (int first = 0; first < kRounds; first += kBatch) {
    std::vector<std::unique_ptr<Tool>> tools;
    for (int i = 0; i < kBatch; ++i) {
      tools.push_back(std::make_unique<Tool>(wrong_harness.Port()));
      tools.back()->Send("x");
      tools.push_back(std::make_unique<Tool>(silent_harness.Port()));
      tools.push_back(std::make_unique<Tool>(nowhere_harness.Port()));
    }
    for (auto& tool : tools) {
      EXPECT_EQ(tool->Read(), "");
      EXPECT_TRUE(tool->closed());
    }
  }
  EXPECT_TRUE(to_wrong.record->waitForLines(kRounds + 1, 10s));
  EXPECT_TRUE(to_silent.record->waitForLines(kRounds, 10s));
  EXPECT_TRUE(to_nowhere.record->waitForLines(kRounds, 10s));
  auto all_finished = [](const std::vector<GatewaySession>& s) {
    return std::all_of(s.begin(), s.end(), [](const GatewaySession& one) { return one.finished; });
  };
  EXPECT_TRUE(wrong.WaitUntil(all_finished, 10s));
  EXPECT_TRUE(silent.WaitUntil(all_finished, 10s));
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Tunnel, GatewayAddressBracketsHostsWithColons) {
  struct Case {
    std::string hostname;
    std::int64_t port;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"::1", 0, "[::1]:443"},
      {"fe80::1%lo", 8443, "[fe80::1%lo]:8443"},
      {kHost, 0, kHost + ":443"},
      {kHost, 31337, kHost + ":31337"},
  };
  for (const Case& c : cases) {
    auto record = std::make_shared<Record>();
    Config config;
    config.Port = c.port;
    config.Errorf = recordLines(record);
    config.Dial = [record](asio::any_io_executor, std::string address,
                           std::chrono::steady_clock::time_point) -> asio::awaitable<Result<tcp::socket>> {
      {
        std::lock_guard lock(record->mu);
        record->addresses.push_back(address);
      }
      co_return Error("no route");
    };
    Harness harness(config, c.hostname);
    Tool tool(harness.Port());
    tool.Read();
    ASSERT_TRUE(record->waitForLines(1, 10s));
    EXPECT_EQ(record->linesNow()[0], kLabel + ": cannot reach the gateway at " + c.address + ": no route");
    std::lock_guard lock(record->mu);
    EXPECT_THAT(record->addresses, testing::ElementsAre(c.address));
  }
}

TEST(Config, ZeroFieldsTakeTheDocumentedDefaults) {
  const Config zero;
  const Config config = zero.withDefaults();
  EXPECT_EQ(config.Port, 443);
  EXPECT_EQ(config.DialTimeout, 10s);
  EXPECT_EQ(config.HandshakeTimeout, 15s);
  EXPECT_EQ(config.RootCAs, nullptr) << "the platform's trust store";
  ASSERT_TRUE(config.Dial);
  ASSERT_TRUE(config.Errorf);
  config.Errorf("nothing happens");
  EXPECT_FALSE(zero.Dial) << "the receiver stays unchanged";
  EXPECT_FALSE(zero.Errorf);

  Config odd;
  odd.Port = 8443;
  odd.DialTimeout = -1s;
  odd.HandshakeTimeout = 1ns;
  odd.RootCAs = testCA().TrustStore();
  const Config kept = odd.withDefaults();
  EXPECT_EQ(kept.Port, 8443);
  EXPECT_EQ(kept.DialTimeout, -1s);
  EXPECT_EQ(kept.HandshakeTimeout, 1ns);
  EXPECT_EQ(kept.RootCAs, odd.RootCAs);
}

TEST(Config, DefaultDialConnectsOverPlainTcp) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Config config = Config{}.withDefaults();
  Result<tcp::socket> dialled = Error("not run");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        dialled = co_await config.Dial(io.get_executor(), "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                       std::chrono::steady_clock::now() + 5s);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  EXPECT_EQ(dialled->remote_endpoint().port(), acceptor.local_endpoint().port());
}

TEST(Tunnel, WithoutRootsThePlatformStoreDecidesAndHonoursSslCertFile) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kEcho));
  testsupport::TempDir dir;
  const std::string ca_file = testCA().WriteCertFile(dir.path());
  for (bool point_at_test_ca : {false, true}) {
    SCOPED_TRACE(point_at_test_ca ? "SSL_CERT_FILE at the test CA" : "the platform store");
    auto record = std::make_shared<Record>();
    Config config;
    config.Port = gateway.Port();
    config.Dial = loopbackDial(record);
    config.Errorf = recordLines(record);
    // The store is read when the tunnel is made.
    if (point_at_test_ca) setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    Harness harness(config);
    unsetenv("SSL_CERT_FILE");
    Tool tool(harness.Port());
    ASSERT_TRUE(tool.Send("ping"));
    tool.CloseWrite();
    if (point_at_test_ca) {
      EXPECT_EQ(tool.Read(), "ping");
      EXPECT_THAT(record->linesNow(), testing::IsEmpty());
    } else {
      EXPECT_EQ(tool.Read(), "");
      ASSERT_TRUE(record->waitForLines(1, 10s));
      EXPECT_THAT(record->linesNow()[0], HasSubstr("failed: certificate verify failed"));
    }
  }
}

}  // namespace
}  // namespace brenvo::proxy
