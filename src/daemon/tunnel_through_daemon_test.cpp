// A target added to a running daemon relays to a real TLS gateway, and its
// failure lines carry the right labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/daemon_test_support.h"
#include "proxy/dial.h"
#include "tls_gateway.h"

namespace brenvo::daemon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace test_support;

Options throughGateway(const testsupport::TestCA& ca, std::uint16_t gateway_port) {
  Options options;
  options.Proxy.Port = gateway_port;
  options.Proxy.RootCAs = ca.TrustStore();
  // Every challenge hostname resolves to the loopback gateway.
  options.Proxy.Dial = [](asio::any_io_executor executor, std::string address,
                          std::chrono::steady_clock::time_point deadline) {
    const std::string port = proxy::SplitHostPort(address)->port;
    return proxy::DialTcp(std::move(executor), "127.0.0.1:" + port, deadline, std::chrono::seconds(5));
  };
  return options;
}

tcp::endpoint local(std::int64_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

struct Received {
  std::string bytes;
  std::string end;  // "closed", a failure's text, or "still open"
};

/// Reads until `limit` bytes have come, the peer closes or `timeout` passes,
/// without ever blocking past the timeout.
Received readWithin(tcp::socket& socket, std::size_t limit, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  Received received{{}, "still open"};
  socket.non_blocking(true);
  while (received.bytes.size() < limit) {
    boost::system::error_code ec;
    char buffer[256];
    const std::size_t wanted = std::min(sizeof buffer, limit - received.bytes.size());
    const std::size_t n = socket.read_some(asio::buffer(buffer, wanted), ec);
    received.bytes.append(buffer, n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      received.end = "closed";
      break;
    }
    if (ec && ec != asio::error::would_block) {
      received.end = ec.message();
      break;
    }
    if (std::chrono::steady_clock::now() > until) break;
    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  socket.non_blocking(false);
  return received;
}

/// Reads until the peer closes or `timeout` passes; how the read ended.
std::string waitForClose(tcp::socket& socket, std::chrono::milliseconds timeout) {
  return readWithin(socket, SIZE_MAX, timeout).end;
}

TEST(TunnelThroughDaemon, RelaysAndLabelsItsLines) {
  HomeDir home;
  testsupport::TestCA ca;
  testsupport::TlsGateway gateway(ca, {});
  Running run(throughGateway(ca, gateway.Port()));
  ASSERT_FALSE(run.started) << run.started.message();

  auto added = run.daemon->Add(Hostname(1), "old", 0);
  ASSERT_TRUE(added.ok()) << added.error().message();
  const std::int64_t port = added->Target.LocalPort;

  asio::io_context ctx;
  {
    tcp::socket tool(ctx);
    tool.connect(local(port));
    asio::write(tool, asio::buffer(std::string("ping")));
    std::string echoed(4, '\0');
    asio::read(tool, asio::buffer(echoed));
    EXPECT_EQ(echoed, "ping");
    tool.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(waitForClose(tool, std::chrono::seconds(20)), "closed");
  }
  ASSERT_TRUE(gateway.WaitUntil([](const auto& sessions) { return sessions.size() == 1 && sessions[0].finished; },
                                std::chrono::seconds(20)));
  EXPECT_EQ(gateway.Sessions()[0].sni, Hostname(1));
  EXPECT_EQ(gateway.Sessions()[0].received, "ping");

  // Renamed after opening: the tunnel keeps the label it was opened with.
  ASSERT_TRUE(run.daemon->Add(Hostname(1), "new", 0).ok());
  gateway.Stop();
  {
    tcp::socket tool(ctx);
    tool.connect(local(port));
    EXPECT_EQ(waitForClose(tool, std::chrono::seconds(20)), "closed") << run.err.Text();
  }
  const std::string tunnel_line = fmt::format("old: cannot reach the gateway at {}:{}: ", Hostname(1), gateway.Port());
  EXPECT_TRUE(run.err.WaitFor(tunnel_line)) << run.err.Text();
  const auto lines = run.err.Lines();
  ASSERT_EQ(lines.size(), 1u) << run.err.Text();
  EXPECT_EQ(lines[0].rfind(tunnel_line, 0), 0u);
  EXPECT_EQ(run.err.Text().back(), '\n');
}

TEST(TunnelThroughDaemon, RemovedTargetEndsSilentlyWhileItsConnectionRuns) {
  HomeDir home;
  testsupport::TestCA ca;
  testsupport::TlsGateway gateway(ca, {});
  Running run(throughGateway(ca, gateway.Port()));
  ASSERT_FALSE(run.started) << run.started.message();
  auto added = run.daemon->Add(Hostname(2), "", 0);
  ASSERT_TRUE(added.ok());
  const std::int64_t port = added->Target.LocalPort;

  asio::io_context ctx;
  tcp::socket tool(ctx);
  tool.connect(local(port));
  asio::write(tool, asio::buffer(std::string("one")));
  std::string echoed(3, '\0');
  asio::read(tool, asio::buffer(echoed));
  EXPECT_EQ(echoed, "one");

  ASSERT_TRUE(run.daemon->Remove(Hostname(2)).ok());
  EXPECT_TRUE(PortIsFree(port));
  // The tunnelled connection runs on after its target is gone.
  asio::write(tool, asio::buffer(std::string("two")));
  asio::read(tool, asio::buffer(echoed));
  EXPECT_EQ(echoed, "two");
  tool.close();
  EXPECT_EQ(run.err.Text(), "");
}

// The twin on [::1] hands its connections to the same tunnel: a tool that
// reaches ::1 gets the same bytes, half-close included, and the twin goes
// with its target.
TEST(TunnelThroughDaemon, ToolOnV6LoopbackIsRelayedLikeOneOn127001) {
  HomeDir home;
  testsupport::TestCA ca;
  testsupport::TlsGateway gateway(ca, {});
  Running run(throughGateway(ca, gateway.Port()));
  ASSERT_FALSE(run.started) << run.started.message();
  auto added = run.daemon->Add(Hostname(1), "", 0);
  ASSERT_TRUE(added.ok()) << added.error().message();
  const std::int64_t port = added->Target.LocalPort;

  asio::io_context ctx;
  const std::string payload(100000, 'x');
  {
    tcp::socket tool(ctx);
    tool.connect(tcp::endpoint(asio::ip::address_v6::loopback(), static_cast<unsigned short>(port)));
    asio::write(tool, asio::buffer(payload));
    tool.shutdown(tcp::socket::shutdown_send);
    const Received echoed = readWithin(tool, SIZE_MAX, std::chrono::seconds(20));
    EXPECT_EQ(echoed.end, "closed");
    EXPECT_EQ(echoed.bytes.size(), payload.size());
    EXPECT_TRUE(echoed.bytes == payload);
  }
  ASSERT_TRUE(gateway.WaitUntil([](const auto& sessions) { return sessions.size() == 1 && sessions[0].finished; },
                                std::chrono::seconds(20)));
  EXPECT_EQ(gateway.Sessions()[0].sni, Hostname(1));
  EXPECT_TRUE(gateway.Sessions()[0].close_notify);

  ASSERT_TRUE(run.daemon->Remove(Hostname(1)).ok());
  EXPECT_TRUE(V6PortIsFree(port));
  EXPECT_EQ(run.err.Text(), "");
}

}  // namespace
}  // namespace brenvo::daemon

// Linux only: Windows has no limit on open sockets to exhaust.
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

namespace brenvo::daemon {
namespace {

/// Makes every new descriptor of this process fail while it lives.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &limited);
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

/// Sends `text` and returns what comes back within `timeout`, at most as much.
std::string echoWithin(tcp::socket& socket, const std::string& text, std::chrono::milliseconds timeout) {
  asio::write(socket, asio::buffer(text));
  return readWithin(socket, text.size(), timeout).bytes;
}

TEST(TunnelThroughDaemon, AcceptingResumesOnceDescriptorsAreBack) {
  HomeDir home;
  testsupport::TestCA ca;
  testsupport::TlsGateway gateway(ca, {});
  Running run(throughGateway(ca, gateway.Port()));
  ASSERT_FALSE(run.started) << run.started.message();
  auto added = run.daemon->Add(Hostname(1), "old", 0);
  ASSERT_TRUE(added.ok()) << added.error().message();
  const std::int64_t port = added->Target.LocalPort;
  ASSERT_TRUE(run.daemon->Add(Hostname(1), "new", 0).ok());

  // One line for the whole shortage, with the current name, however often
  // the accept is retried meanwhile.
  const std::string line = fmt::format("new: cannot accept on {} for now, retrying: too many open files", port);
  asio::io_context ctx;
  tcp::socket tool(ctx);
  tool.open(tcp::v4());
  {
    NoNewDescriptors exhausted;
    tool.connect(local(port));
    ASSERT_TRUE(run.err.WaitFor(line)) << run.err.Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The connection that waited in the backlog is relayed once a descriptor
  // is free again, and so are new ones.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      tool = tcp::socket(ctx);
      tool.connect(local(port));
    }
    EXPECT_EQ(echoWithin(tool, "ping", std::chrono::seconds(20)), "ping");
    tool.close();
  }
  EXPECT_EQ(run.err.Lines(), std::vector<std::string>{line});
  EXPECT_EQ(run.daemon->List().size(), 1u);
}

}  // namespace
}  // namespace brenvo::daemon
#endif
