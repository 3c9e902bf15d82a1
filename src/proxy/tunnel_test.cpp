/*
 * Exercises the tunnel end to end: a plain TCP client connects to a local listener, the tunnel
 * dials a TLS gateway on loopback, and the bytes, certificate verdicts, time limits and diagnostic
 * lines are checked at both ends. Harness runs the tunnel's side on its own thread, while Tool
 * drives its reads on the test's thread through a context shared by its instances. The tunnel's
 * callbacks write into a mutex-guarded Record that the test waits on. The last tests check how a
 * Config fills its defaults and where trusted roots come from when none are given.
 */
#include "proxy/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/text.h"
#include "environment.h"
#include "open_handles.h"
#include "proxy/on_demand_buffer.h"
#include "proxy/dial.h"
#include "proxy/hostname.h"
#include "test_ca.h"
#include "tls_gateway.h"
#include "wine.h"

namespace brenvo::proxy {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::CaOptions;
using testsupport::CertifiedKey;
using testsupport::GatewayMode;
using testsupport::GatewayOptions;
using testsupport::GatewaySession;
using testsupport::KeyKind;
using testsupport::TestCA;
using testsupport::TlsGateway;

// One 24-letter label in front of the suffix, so a wildcard certificate for "*." plus the suffix
// covers it. The name is never resolved in tests that use loopbackDial.
const std::string kHost = "abcdefghijklmnopqrstuvwx." + std::string(TCPSuffix);
const std::string kLabel = "pwn";

// Built on first use and shared from then on, so the trust store in setupFor matches the
// certificates of gateways made from this CA.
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

// A fixed seed gives the same bytes on every run, so a failed comparison can be repeated. Each
// byte is the low 8 bits of one generator output.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

/// Diagnostic lines and dialled addresses, shared with the tunnel's callbacks.
struct Record {
  // Guards both lists. It is not recursive, so a test must not call linesNow or waitForLines while
  // it holds this lock.
  std::mutex mu;
  // Signalled for new lines only; an address is recorded without waking anyone.
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<std::string> addresses;

  // Returns at once if enough lines are already there, and false if the limit passes first. The
  // predicate is checked under the lock, so a line written just before the wait is not missed.
  bool waitForLines(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return lines.size() >= count; });
  }
  // Hands back a copy, so the caller can examine the lines without the lock while the tunnel's
  // thread goes on adding to the record.
  std::vector<std::string> linesNow() {
    std::lock_guard lock(mu);
    return lines;
  }
};

/// A dial that sends every connection to 127.0.0.1 at the address's port, as
/// if the challenge hostname resolved to the loopback interface.
DialFunc loopbackDial(std::shared_ptr<Record> record) {
  // This lambda is not a coroutine itself: it records the address when called and then returns
  // DialTcp's awaitable. The captured shared_ptr keeps the record alive for as long as the dial
  // function exists.
  return [record](asio::any_io_executor executor, std::string address, std::chrono::steady_clock::time_point deadline) {
    {
      // The inner block releases the mutex before the dial starts, so a slow connect never holds
      // up a test reading the record.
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
  // Binding to port 0 lets the system choose a free port, which is read back into port_. Listening
  // starts before the constructor returns, so a Tool may connect straight away, and the thread
  // starts last, when everything acceptLoop uses is in place.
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
  // stop makes run return even if connections are still open, so a test need not finish them
  // first. The join has to come before the members are destroyed, because the thread is still
  // using io_ until then.
  ~Harness() {
    asio::post(io_, [this] { acceptor_.close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::uint16_t Port() const { return port_; }

  /// Drops the harness's own reference: running connections must keep the tunnel.
  void DropTunnel() {
    // The accept loop reads tunnel_ on the harness's thread, so the reset is posted there instead
    // of racing with it. Waiting for the promise also keeps the locals captured by reference alive
    // until the handler has run.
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
      // as_tuple delivers an error as a value rather than an exception, so a closed acceptor ends
      // the loop quietly.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // After DropTunnel a new connection is still accepted, but its socket is destroyed on the
      // next pass of the loop, which closes it.
      if (!tunnel_) continue;
      // The connection's lambda copies the shared_ptr, so it has a reference of its own that
      // outlives the harness's. Being detached, it runs alongside the accept loop, which goes
      // straight back to accepting.
      asio::co_spawn(
          socket.get_executor(),
          [tunnel = tunnel_, s = std::move(socket)]() mutable { return tunnel->Handle(std::move(s)); },
          asio::detached);
    }
  }

  // Declared first and so destroyed last: the work guard and the acceptor below both refer to it.
  asio::io_context io_;
  // Keeps run from returning while nothing is pending, until the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  // Touched only on the harness's thread once that has started; null after DropTunnel.
  std::shared_ptr<const Tunnel> tunnel_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// The local tool: a plain TCP client whose reads have time limits. Every
/// tool shares one context, driven by the thread that reads.
class Tool {
 public:
  // The connect blocks, and a failure is kept in connected_ instead of thrown, so a test can
  // assert on it.
  explicit Tool(std::uint16_t port) : socket_(context()) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    connected_ = !ec;
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  bool connected() const { return connected_; }

  // Blocks until the system has taken all of `data` or an error occurs. True does not mean that
  // the tunnel or the gateway has read it. Data larger than the buffers on the way could block
  // here for good if the echo is not being read, which is what SendAllAndRead is for.
  bool Send(std::string_view data) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(data), ec);
    return !ec;
  }

  // Ends only the sending direction; the socket can still be read, which the half-close tests
  // depend on.
  void CloseWrite() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  /// Reads until end of stream, `want` bytes, an error or the limit.
  std::string Read(std::size_t want = SIZE_MAX, std::chrono::milliseconds limit = 20s) {
    std::string data;
    asio::co_spawn(context(), readInto(data, want), asio::detached);
    runFor(limit);
    return data;
  }

  /// Sends `data` and half-closes while reading what comes back, as a tool
  /// streaming more than the buffers in between hold; then as Read.
  std::string SendAllAndRead(std::string_view data, std::chrono::milliseconds limit = 20s) {
    std::string received;
    asio::co_spawn(context(), sendAndCloseWrite(data), asio::detached);
    asio::co_spawn(context(), readInto(received, SIZE_MAX), asio::detached);
    runFor(limit);
    return received;
  }

  bool eof() const { return eof_; }
  /// Ended by the peer: end of stream, or a reset when the tunnel closed
  /// with bytes of ours still unread.
  bool closed() const { return closed_; }
  /// Ended by a reset: how a tunnel that could not be set up ends.
  bool reset() const { return reset_; }
  bool timedOut() const { return timed_out_; }

 private:
  // One context serves every tool because only one of them reads at a time and each runFor leaves
  // no work behind. Reading from two threads at once would break that.
  static asio::io_context& context() {
    static asio::io_context shared;
    return shared;
  }

  /// Runs this tool's operations to their end or, at the limit, cancels them.
  void runFor(std::chrono::milliseconds limit) {
    asio::io_context& io = context();
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // doing anything. restart makes it usable for the next read.
    io.restart();
    io.run_for(limit);
    // stopped() is true when the work ran out within the limit, so false means that time ran out.
    if (!io.stopped()) {
      timed_out_ = true;
      socket_.cancel();
      // Cancelling only makes the pending operations complete with an error. This second run lets
      // the coroutines receive it and return, before the string they refer to goes out of scope in
      // the caller.
      io.run();
    }
  }

  asio::awaitable<void> readInto(std::string& data, std::size_t want) {
    std::vector<char> buffer(65536);
    while (data.size() < want) {
      // Never asks for more than is still wanted, so bytes of a later round stay in the socket.
      // With want = 200000 and 196608 bytes already read, it asks for 3392 instead of the full
      // 65536.
      const std::size_t size = std::min(buffer.size(), want - data.size());
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(buffer.data(), size), asio::as_tuple(asio::use_awaitable));
      data.append(buffer.data(), n);
      if (ec) {
        // A cancelled read sets all three to false, so a timeout cannot pass for an end by the
        // peer. The flags describe the latest read that ended in an error; one that got its `want`
        // bytes leaves them alone.
        eof_ = ec == asio::error::eof;
        reset_ = ec == asio::error::connection_reset;
        closed_ = eof_ || reset_;
        co_return;
      }
    }
  }

  asio::awaitable<void> sendAndCloseWrite(std::string_view data) {
    // The write's error is dropped and the half-close follows anyway; a failure shows up in what
    // the reader receives.
    co_await asio::async_write(socket_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    CloseWrite();
  }

  tcp::socket socket_;
  bool connected_ = false;
  bool eof_ = false;
  bool closed_ = false;
  bool reset_ = false;
  // Once set it stays set, unlike the end-of-stream flags, which later reads overwrite.
  bool timed_out_ = false;
};

// The callbacks in `config` hold the same record, so a test sees through `record` what the tunnel
// reports.
struct TunnelSetup {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  Config config;
};

// The usual starting point: test CA roots, loopback dial and recorded lines. Tests change single
// fields of `config` before building the Harness, which takes its own copy.
TunnelSetup setupFor(std::uint16_t gateway_port) {
  TunnelSetup setup;
  setup.config.Port = gateway_port;
  setup.config.RootCAs = testCA().TrustStore();
  setup.config.Dial = loopbackDial(setup.record);
  setup.config.Errorf = recordLines(setup.record);
  return setup;
}

// The session may not exist yet when a test asks for it, so the size is checked before `done` sees
// the entry. False after 20 seconds.
bool waitForSession(const TlsGateway& gateway, std::size_t index, const std::function<bool(const GatewaySession&)>& done) {
  return gateway.WaitUntil([&](const std::vector<GatewaySession>& s) { return s.size() > index && done(s[index]); }, 20s);
}

/// The system's words for `error` as the tunnel words them: "connection
/// refused" on Linux, a whole sentence on Windows.
std::string platformReason(asio::error::basic_errors error) { return LowerFirst(make_error_code(error).message()); }

/// A free loopback port: bound by the system's choice, then given back.
std::uint16_t closedPort(asio::io_context& io) {
  // The probe never listens and is closed on return, so a connect to its port is refused as long
  // as no other program takes the port.
  tcp::acceptor probe(io);
  probe.open(tcp::v4());
  probe.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

TEST(Tunnel, RelaysSeveralMebibytesExactlyBothWaysAndEndsWithCloseNotify) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kEcho));
  TunnelSetup setup = setupFor(gateway.Port());
  Harness harness(setup.config);

  // 6303801 bytes, meant to exceed what the sockets on the way can hold, so both directions must
  // flow at the same time. The odd 12345 keeps the end off any round buffer boundary.
  const std::string payload = randomBytes(6 * 1024 * 1024 + 12345, 1);
  Tool tool(harness.Port());
  ASSERT_TRUE(tool.connected());
  std::string echoed = tool.SendAllAndRead(payload);

  EXPECT_TRUE(tool.eof());
  ASSERT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload) << "bytes differ";
  // The checks on close_notify and on the received bytes need a completed session, so wait for
  // that before copying it.
  ASSERT_TRUE(waitForSession(gateway, 0, [](const GatewaySession& s) { return s.finished; }));
  GatewaySession session = gateway.Sessions()[0];
  EXPECT_EQ(session.sni, kHost);
  EXPECT_TRUE(session.close_notify);
  EXPECT_TRUE(session.received == payload);
  EXPECT_THAT(setup.record->linesNow(), testing::IsEmpty());
  std::lock_guard lock(setup.record->mu);
  // Exactly one dial, and it was given the challenge hostname rather than the loopback address the
  // connection really went to.
  EXPECT_THAT(setup.record->addresses, testing::ElementsAre(kHost + ":" + std::to_string(gateway.Port())));
}

// Thousands of idle tunnels stay cheap only if a quiet direction gives its
// buffer back; a busy one borrows them, and the bytes stay exact throughout.
TEST(Tunnel, BusyConnectionsBorrowRelayBuffersAndIdleOnesHoldNone) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kEcho));
  TunnelSetup setup = setupFor(gateway.Port());
  Harness harness(setup.config);
  Tool tool(harness.Port());
  ASSERT_TRUE(tool.connected());
  // The pool is shared beyond this test, so the later counts mean something only if nothing is on
  // loan at the start.
  ASSERT_EQ(bufferPool().OnLoan(), 0u);

  // Rounds small enough for the buffers on the way to hold a whole round,
  // of sizes that fill the inline space, a pooled buffer, or neither.
  std::size_t most_on_loan = 0;
  constexpr std::size_t kInline = OnDemandBuffer::kInlineSize;
  // kInline + 1 is the first size that no longer fits the inline space, and the final kInline goes
  // back to it after pooled rounds. 200000 takes several 65536-byte buffers' worth.
  for (std::size_t size : {std::size_t{1}, kInline, std::size_t{65536}, std::size_t{3000}, std::size_t{200000},
                           std::size_t{65536}, kInline + 1, kInline}) {
    const std::string round = randomBytes(size, static_cast<unsigned>(size));
    ASSERT_TRUE(tool.Send(round));
    // Reads exactly one round. A surplus byte would show up at the head of the next round, or in
    // the last Read, which expects nothing.
    const std::string echoed = tool.Read(round.size());
    ASSERT_EQ(echoed.size(), round.size()) << size;
    ASSERT_TRUE(echoed == round) << "bytes differ in the round of " << size;
    most_on_loan = std::max(most_on_loan, bufferPool().OnLoan());
    // Both directions are waiting now; none may wait holding a buffer.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The buffer may be given back on the harness's thread a moment after the echo arrives here,
    // so the count is polled instead of being checked once.
    while (bufferPool().OnLoan() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(bufferPool().OnLoan(), 0u) << "after the round of " << size;
  }
  // The samples are taken after each round and can miss a short loan. A buffer that was lent and
  // returned should then show up as idle, so either number is enough.
  EXPECT_GT(most_on_loan + bufferPool().Idle(), 0u) << "the large rounds went through pooled buffers";
  tool.CloseWrite();
  EXPECT_EQ(tool.Read(), "");
  EXPECT_TRUE(tool.eof());
}

TEST(Tunnel, RequestThenLocalHalfCloseStillReceivesTheWholeResponse) {
  const std::string response = randomBytes(2 * 1024 * 1024, 2);
  // The response is held back until the gateway has seen the close-notify. A tunnel that kept the
  // half-close to itself would get nothing back, and one that treated it as a full close would
  // lose the response.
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
  // Long enough for a tunnel that tears down once one direction has ended to do so, which would
  // make the sends below fail to arrive.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(tool.Send("late answer"));
  // Waiting for the first part alone shows that it is relayed at once, not held until more data or
  // the half-close comes.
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
  // The chain is trusted here and only the names are wrong: one has a different parent domain, the
  // other has kHost's first label under another parent. The unknown CA case is the reverse, with a
  // matching name and an untrusted chain.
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
    // The send can succeed before the gateway has been judged, since the system buffers it. The
    // empty `received` checked below shows that those early bytes were never passed on.
    ASSERT_TRUE(tool.Send("secret request"));
    EXPECT_EQ(tool.Read(), "");
    EXPECT_TRUE(tool.reset());
    ASSERT_TRUE(setup.record->waitForLines(1, 10s));
    EXPECT_EQ(setup.record->linesNow()[0], kLabel + ": TLS handshake with " + kHost + ":" +
                                               std::to_string(c.gateway->Port()) +
                                               " failed: certificate verify failed: " + c.reason);
    ASSERT_TRUE(waitForSession(*c.gateway, 0, [](const GatewaySession& s) { return s.finished; }));
    EXPECT_FALSE(c.gateway->Sessions()[0].handshake_ok);
    EXPECT_EQ(c.gateway->Sessions()[0].received, "");
  }
}

// The web's rules on chains that the tunnel's roots trust, through a real
// gateway: each refusal ends the connection with its own words in the line,
// and what the web accepts still relays.
TEST(Tunnel, JudgesTrustedCertificatesByTheWebsRules) {
  const std::string suffix(TCPSuffix);
  const std::string wildcard = "*." + suffix;
  const std::string the_gateways = "the gateway's certificate";
  // For these two the gateway's own certificate is acceptable and the root's key is not, so the
  // reason speaks of "a certificate in the chain" instead of the gateway's.
  const TestCA weak_root(KeyKind::kRsa1024);
  const TestCA odd_curve_root(KeyKind::kSecp256k1);
  // Makes a fresh intermediate under the test CA for each constraint. Excluding only kHost still
  // leaves the wildcard itself outside the excluded name, yet it reaches that host, hence the
  // separate reason in the table.
  auto constrained = [](const std::string& constraints) {
    return testCA().NewIntermediate(CaOptions{.name_constraints = constraints});
  };
  const auto intermediate = testCA().NewIntermediate();
  // With no issuer name it cannot lead up to the test CA, so its case trusts the certificate
  // itself. The refusal then comes from the empty name and not from a missing root.
  const CertifiedKey no_issuer = testCA().IssueWith({.names = {wildcard}, .empty_issuer = true});
  struct Case {
    std::string name;
    CertifiedKey served;
    TrustStore roots;
    std::string reason;  // empty: the tunnel relays
  };
  const std::vector<Case> cases = {
      {"whole-label wildcard", testCA().Issue({wildcard}), testCA().TrustStore(), ""},
      {"the host itself", testCA().Issue({kHost}), testCA().TrustStore(), ""},
      {"a trusted intermediate as the anchor", intermediate->Issue({wildcard}), intermediate->TrustStore(), ""},
      {"inside a permitted subtree", constrained("permitted;DNS:" + suffix)->Issue({wildcard}), testCA().TrustStore(),
       ""},
      {"2048-bit RSA key", testCA().IssueWith({.names = {wildcard}, .key = KeyKind::kRsa2048}), testCA().TrustStore(),
       ""},

      {"partial wildcard", testCA().Issue({"abc*." + suffix}), testCA().TrustStore(), "hostname mismatch"},
      {"host only in the common name", testCA().IssueWith({.common_name = kHost, .alt_names = false}),
       testCA().TrustStore(), the_gateways + " names its host only in the common name"},
      {"version 1", testCA().IssueWith({.common_name = kHost, .version1 = true}), testCA().TrustStore(),
       the_gateways + " is a version 1 certificate"},
      {"CA:TRUE", testCA().IssueWith({.names = {wildcard}, .basic_constraints = "critical,CA:TRUE"}),
       testCA().TrustStore(), the_gateways + " is a CA certificate"},
      {"keyCertSign", testCA().IssueWith({.names = {wildcard}, .key_usage = "critical,digitalSignature,keyCertSign"}),
       testCA().TrustStore(), the_gateways + " is a CA certificate"},
      {"for clients only", testCA().IssueWith({.names = {wildcard}, .ext_key_usage = "clientAuth"}),
       testCA().TrustStore(), the_gateways + " is not valid for server authentication"},
      {"1024-bit RSA key", testCA().IssueWith({.names = {wildcard}, .key = KeyKind::kRsa1024}), testCA().TrustStore(),
       the_gateways + " has a 1024-bit RSA key"},
      {"1024-bit RSA root", weak_root.Issue({wildcard}), weak_root.TrustStore(),
       "a certificate in the chain has a 1024-bit RSA key"},
      {"secp256k1 root", odd_curve_root.Issue({wildcard}), odd_curve_root.TrustStore(),
       "a certificate in the chain has an EC key on curve secp256k1"},
      {"empty issuer, trusted itself", no_issuer, testsupport::TrustStoreOf(no_issuer),
       the_gateways + " has an empty issuer name"},
      {"wildcard reaching an excluded host", constrained("excluded;DNS:" + kHost)->Issue({wildcard}),
       testCA().TrustStore(), the_gateways + "'s wildcard reaches a name excluded by its issuer"},
      {"in an excluded subtree", constrained("excluded;DNS:" + suffix)->Issue({wildcard}), testCA().TrustStore(),
       the_gateways + " is outside its issuer's name constraints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsGateway gateway(c.served, gatewayOptions(GatewayMode::kEcho));
    TunnelSetup setup = setupFor(gateway.Port());
    // Replaces the test CA's store from setupFor, since some cases anchor at another root, at an
    // intermediate or at the certificate itself.
    setup.config.RootCAs = c.roots;
    Harness harness(setup.config);
    Tool tool(harness.Port());
    if (c.reason.empty()) {
      ASSERT_TRUE(tool.Send("ping"));
      tool.CloseWrite();
      EXPECT_EQ(tool.Read(), "ping");
      EXPECT_THAT(setup.record->linesNow(), testing::IsEmpty());
      continue;
    }
    ASSERT_TRUE(tool.Send("secret request"));
    EXPECT_EQ(tool.Read(), "");
    EXPECT_TRUE(tool.reset());
    ASSERT_TRUE(setup.record->waitForLines(1, 10s));
    EXPECT_EQ(setup.record->linesNow()[0], kLabel + ": TLS handshake with " + kHost + ":" +
                                               std::to_string(gateway.Port()) +
                                               " failed: certificate verify failed: " + c.reason);
    ASSERT_TRUE(waitForSession(gateway, 0, [](const GatewaySession& s) { return s.finished; }));
    EXPECT_FALSE(gateway.Sessions()[0].handshake_ok);
    EXPECT_EQ(gateway.Sessions()[0].received, "");
  }
}

TEST(Tunnel, SilentGatewayIsGivenUpAtTheHandshakeLimit) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kSilent));
  TunnelSetup setup = setupFor(gateway.Port());
  // Far above the handshake limit, so the elapsed time tells which limit ended the attempt: about
  // 400ms for the handshake's, and 4s or more fails the test.
  setup.config.DialTimeout = 5s;
  setup.config.HandshakeTimeout = 400ms;
  Harness harness(setup.config);

  auto started = std::chrono::steady_clock::now();
  Tool tool(harness.Port());
  EXPECT_EQ(tool.Read(), "");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(tool.reset());
  // A little under 400ms, to allow for clock and timer granularity.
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
  // This lambda is a coroutine that reads `loopback` from its closure after the wait, so the
  // function stored in the config must outlive the call. The parameters are taken by value and
  // live in the coroutine's frame.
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
  // Both limits add up to 3500ms and the dial uses 2500ms, leaving 1000ms for the handshake. A
  // full 3s after the dial would end at about 5500ms, beyond the upper bound.
  EXPECT_GE(elapsed, 3300ms);
  EXPECT_LT(elapsed, 5s) << "the handshake got its full limit after a late dial";
  ASSERT_TRUE(setup.record->waitForLines(1, 5s));
  EXPECT_THAT(setup.record->linesNow()[0], HasSubstr("failed: timed out"));
}

TEST(Tunnel, UnreachableGatewayIsReportedWithItsAddress) {
  asio::io_context io;
  const std::uint16_t closed_port = closedPort(io);

  // A listener whose accept queue is full: further connects get no answer.
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  const std::uint16_t full_port = full.local_endpoint().port();
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io);
    // A blocking connect would hang once the queue is full. The connects begin when called, and
    // `io` is never run, so the empty handlers never fire; the sockets just hold their places
    // until the test ends.
    fillers.back().async_connect(full.local_endpoint(), [](const boost::system::error_code&) {});
  }
  std::this_thread::sleep_for(100ms);

  struct Case {
    std::string name;
    std::string hostname;
    std::uint16_t port;
    std::string cause;
  };
  // The last cause stops after "lookup ...: " because the resolver's own words differ between
  // platforms. Names under .invalid are reserved and do not resolve.
  const std::vector<Case> cases = {
      {"refused", "127.0.0.1", closed_port, platformReason(asio::error::connection_refused)},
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
    EXPECT_TRUE(tool.reset());
    ASSERT_TRUE(record->waitForLines(1, 10s));
    EXPECT_THAT(record->linesNow()[0], StartsWith(kLabel + ": cannot reach the gateway at " + c.hostname + ":" +
                                                  std::to_string(c.port) + ": " + c.cause));
  }
}

TEST(Tunnel, ManySimultaneousConnectionsEachGetTheirOwnHandshake) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kEcho));
  TunnelSetup setup = setupFor(gateway.Port());
  Harness harness(setup.config);

  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<Tool>> tools;
  // Three separate loops, so that all 200 connections are open before the first one sends and all
  // have sent before the first is read. The number in each text would expose bytes crossing
  // between connections.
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
  // Equal counts rule out a shared gateway connection as well as a silent second attempt.
  EXPECT_EQ(gateway.Accepted(), static_cast<std::size_t>(kConnections));
  EXPECT_EQ(gateway.Handshakes(), static_cast<std::size_t>(kConnections));
  EXPECT_THAT(setup.record->linesNow(), testing::IsEmpty());
}

/// Waits for the process's open handles to come back to `expected`: a
/// connection's socket may be closed a moment after its line is written.
bool openHandlesReturnTo(std::size_t expected) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Demands the exact number, so dropping below the baseline fails just as a leak does.
  while (testsupport::OpenHandles() != expected) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Tunnel, FailingConnectionsLeaveNoDescriptorsBehind) {
  if (testsupport::RunningUnderWine()) GTEST_SKIP() << "Wine's GetProcessHandleCount is a stub that always reports 0";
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
  // Warm up each once so that lazily made descriptors (timer and resolver
  // threads on Windows) exist before counting.
  for (std::uint16_t port : {wrong_harness.Port(), silent_harness.Port(), nowhere_harness.Port()}) {
    // The temporary tool reads until its connection ends and closes its socket at the end of the
    // statement, so it adds nothing to the count taken later.
    Tool(port).Read();
  }
  ASSERT_TRUE(to_wrong.record->waitForLines(1, 10s));
  ASSERT_TRUE(to_silent.record->waitForLines(1, 10s));
  ASSERT_TRUE(to_nowhere.record->waitForLines(1, 10s));
  // Reused for both gateways. It holds for an empty list too, so it is asked only after the
  // diagnostic lines show that connections were made.
  auto all_finished = [](const std::vector<GatewaySession>& s) {
    return std::all_of(s.begin(), s.end(), [](const GatewaySession& one) { return one.finished; });
  };
  ASSERT_TRUE(wrong.WaitUntil(all_finished, 10s));
  ASSERT_TRUE(silent.WaitUntil(all_finished, 10s));

  // Taken only after the warm-up connections have been reported and the gateways' sessions have
  // finished; a handle still closing would raise the baseline and spoil the comparison.
  const std::size_t before = testsupport::OpenHandles();
  constexpr int kRounds = 100;
  // Four batches wait out the 200ms limit about four times, some 0.8s, where 100 connections one
  // after another would take 20s.
  constexpr int kBatch = 25;  // the silent gateway's limit runs once per batch, not once per connection
  for (int first = 0; first < kRounds; first += kBatch) {
    // Lives inside the loop, so each batch's client sockets are closed before the next batch and
    // before the final count.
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
  // 101 lines: one from the warm-up and one for each of the 100 failures.
  EXPECT_TRUE(to_wrong.record->waitForLines(kRounds + 1, 10s));
  EXPECT_TRUE(to_silent.record->waitForLines(kRounds + 1, 10s));
  EXPECT_TRUE(to_nowhere.record->waitForLines(kRounds + 1, 10s));
  EXPECT_TRUE(wrong.WaitUntil(all_finished, 10s));
  EXPECT_TRUE(silent.WaitUntil(all_finished, 10s));
  EXPECT_TRUE(openHandlesReturnTo(before));
  // Repeats the comparison because the check above can only report false, while this one prints
  // both counts.
  EXPECT_EQ(testsupport::OpenHandles(), before);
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
    // Records the address and fails without opening a socket, so the hosts need not exist and the
    // test looks only at how the address is put together.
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
    // The data does not matter; reading waits for the tunnel to end the connection.
    tool.Read();
    ASSERT_TRUE(record->waitForLines(1, 10s));
    EXPECT_EQ(record->linesNow()[0], kLabel + ": cannot reach the gateway at " + c.address + ": no route");
    // Taken only after linesNow has returned, since that locks the same mutex.
    std::lock_guard lock(record->mu);
    EXPECT_THAT(record->addresses, testing::ElementsAre(c.address));
  }
}

TEST(Config, ZeroFieldsTakeTheDocumentedDefaults) {
  const Config zero;
  // The defaults go into a copy, which the checks on `zero` further down confirm.
  const Config config = zero.withDefaults();
  EXPECT_EQ(config.Port, 443);
  EXPECT_EQ(config.DialTimeout, 10s);
  EXPECT_EQ(config.HandshakeTimeout, 15s);
  EXPECT_EQ(config.RootCAs, nullptr) << "the platform's trust store";
  ASSERT_TRUE(config.Dial);
  ASSERT_TRUE(config.Errorf);
  // The default must be callable and not merely set, since the tunnel can then report without
  // testing for null.
  config.Errorf("nothing happens");
  EXPECT_FALSE(zero.Dial) << "the receiver stays unchanged";
  EXPECT_FALSE(zero.Errorf);

  // Only zero counts as unset: a negative limit and a limit of one nanosecond are both kept as
  // given.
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
  // Starts out as an error, so a coroutine that never ran fails the test instead of passing by
  // accident.
  Result<tcp::socket> dialled = Error("not run");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        dialled = co_await config.Dial(io.get_executor(), "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                       std::chrono::steady_clock::now() + 5s);
      },
      asio::detached);
  // Returns once the dial has finished, so the locals captured by reference outlive the coroutine.
  // Nobody calls accept: the system completes the connection from the listen queue.
  io.run();
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  EXPECT_EQ(dialled->remote_endpoint().port(), acceptor.local_endpoint().port());
}

/// Sends "ping" and half-closes through a tunnel made with `roots` (the
/// platform's when null) while SSL_CERT_FILE is `cert_file` (unset when
/// nothing); what came back.
std::string pingWith(std::uint16_t gateway_port, const TrustStore& roots, const std::optional<std::string>& cert_file,
                     std::shared_ptr<Record> record) {
  Config config;
  config.Port = gateway_port;
  config.RootCAs = roots;
  config.Dial = loopbackDial(record);
  config.Errorf = recordLines(record);
  // The platform's store is read, if at all, when the tunnel is made.
  std::optional<Harness> harness;
  {
    // The variable is set only while the tunnel is being made and is put back before any traffic.
    // The optional lets the harness be built inside this block and go on living after it.
    testsupport::ScopedEnv variable("SSL_CERT_FILE", cert_file);
    harness.emplace(config);
  }
  Tool tool(harness->Port());
  // This text equals neither "" nor "ping", so a failed send fails the test whether it expects a
  // refusal or a relay.
  if (!tool.Send("ping")) return "(send failed)";
  tool.CloseWrite();
  return tool.Read();
}

#ifdef _WIN32
// Windows' chain engine decides, in its words (OpenSSL's would be "unable to
// get local issuer certificate"): the test CA is none of the system's roots.
TEST(Tunnel, WithoutRootsWindowsDecides) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kEcho));
  auto record = std::make_shared<Record>();
  // A null store means the platform's, and the empty result shows that nothing was relayed back.
  EXPECT_EQ(pingWith(gateway.Port(), nullptr, std::nullopt, record), "");
  ASSERT_TRUE(record->waitForLines(1, 10s));
  EXPECT_THAT(record->linesNow()[0], HasSubstr("failed: certificate verify failed: the certificate chain "));
}
#else
// One process, in this order: the steps after the first platform load see
// the store that load made.
TEST(Tunnel, WithoutRootsThePlatformStoreDecidesLoadedOnceAndShared) {
  TlsGateway gateway(testCA(), gatewayOptions(GatewayMode::kEcho));
  testsupport::TempDir dir;
  // The directory object must outlive the first tunnel made without roots, which reads this file.
  const std::string test_ca_file = testCA().WriteCertFile(dir.path()).string();

  // The system's own roots do not hold the test CA.
  auto refused = std::make_shared<Record>();
  // Loaded directly and passed in as explicit roots, so this step does not fill the shared
  // platform store. Were that store filled here, it would lack the test CA and the next ping would
  // be refused.
  Result<TrustStore> system_roots = [] {
    testsupport::ScopedEnv variable("SSL_CERT_FILE", std::nullopt);
    return LoadPlatformRoots();
  }();
  ASSERT_TRUE(system_roots.ok()) << system_roots.error().message();
  EXPECT_EQ(pingWith(gateway.Port(), *system_roots, std::nullopt, refused), "");
  ASSERT_TRUE(refused->waitForLines(1, 10s));
  EXPECT_THAT(refused->linesNow()[0], HasSubstr("failed: certificate verify failed"));

  // The first tunnel without roots loads the platform's store, and
  // SSL_CERT_FILE is honoured.
  auto first = std::make_shared<Record>();
  EXPECT_EQ(pingWith(gateway.Port(), nullptr, test_ca_file, first), "ping");
  EXPECT_THAT(first->linesNow(), testing::IsEmpty());

  // Later tunnels share that store instead of loading the system's again.
  auto later = std::make_shared<Record>();
  // SSL_CERT_FILE is unset again and the system's own roots were shown above to refuse this
  // gateway, so a relayed ping can only come from the store loaded earlier.
  EXPECT_EQ(pingWith(gateway.Port(), nullptr, std::nullopt, later), "ping");
  EXPECT_THAT(later->linesNow(), testing::IsEmpty());
  Result<TrustStore> shared = PlatformRoots();
  ASSERT_TRUE(shared.ok());
  // Compares pointers, not contents: both calls must return the very same store.
  EXPECT_EQ(shared->get(), PlatformRoots()->get());
}
#endif

}  // namespace
}  // namespace brenvo::proxy
