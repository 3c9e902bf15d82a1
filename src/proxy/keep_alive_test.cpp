#include "proxy/keep_alive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "proxy/dial.h"
#include "proxy/hostname.h"
#include "proxy/tunnel.h"
#include "test_ca.h"
#include "tls_gateway.h"
#include "wine.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace brenvo::proxy {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
namespace asio = boost::asio;

// The option numbers that read the two times back; Windows 10 names the
// first probe's time TCP_KEEPALIVE and counts both in seconds, as Linux does.
#ifdef _WIN32
constexpr int kIdleOption = 3;       // TCP_KEEPALIVE
constexpr int kIntervalOption = 17;  // TCP_KEEPINTVL
#else
constexpr int kIdleOption = TCP_KEEPIDLE;
constexpr int kIntervalOption = TCP_KEEPINTVL;
#endif

struct KeepAliveTimes {
  bool on = false;
  int idle = -1;
  int interval = -1;
};

// A socket as the system's calls take it (an int here, a SOCKET on Windows).
using RawSocket = decltype(::socket(0, 0, 0));

int intOption(RawSocket socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(socket, level, name, reinterpret_cast<char*>(&value), &size) != 0) return -1;
  return value;
}

KeepAliveTimes readKeepAlive(RawSocket socket) {
  return {intOption(socket, SOL_SOCKET, SO_KEEPALIVE) != 0, intOption(socket, IPPROTO_TCP, kIdleOption),
          intOption(socket, IPPROTO_TCP, kIntervalOption)};
}

void expectProbesAfter45AndEvery15Seconds(const KeepAliveTimes& times) {
  EXPECT_TRUE(times.on);
  // Wine takes the times (SIO_KEEPALIVE_VALS succeeds) but cannot read them
  // back: getsockopt knows neither option there.
  if (testsupport::RunningUnderWine() && times.idle == -1 && times.interval == -1) return;
  EXPECT_EQ(times.idle, 45);
  EXPECT_EQ(times.interval, 15);
}

// Two ends of one loopback connection.
struct ConnectedPair {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{io};
  tcp::socket server{io};
  ConnectedPair() {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }
};

TEST(EnableKeepAlive, SetsTheFirstProbeAndTheIntervalInSeconds) {
  ConnectedPair pair;
  ASSERT_FALSE(EnableKeepAlive(pair.client, 45s, 15s));
  expectProbesAfter45AndEvery15Seconds(readKeepAlive(pair.client.native_handle()));
}

TEST(EnableKeepAlive, FailsOnASocketThatIsNotOpen) {
  asio::io_context io;
  tcp::socket closed(io);
  EXPECT_TRUE(EnableKeepAlive(closed, 45s, 15s));
}

// The socket that carries a live tunnel's TLS, read while bytes still flow.
TEST(EnableKeepAlive, TheGatewaySocketOfALiveTunnelProbesAfter45AndEvery15Seconds) {
  const testsupport::TestCA ca;
  testsupport::GatewayOptions options;
  options.mode = testsupport::GatewayMode::kEcho;
  options.names = {"*." + std::string(TCPSuffix)};
  testsupport::TlsGateway gateway(ca, options);

  std::atomic<RawSocket> gateway_socket{RawSocket(-1)};
  Config config;
  config.Port = gateway.Port();
  config.RootCAs = ca.TrustStore();
  config.Dial = [&gateway_socket](
                    asio::any_io_executor executor, std::string address,
                    std::chrono::steady_clock::time_point deadline) -> asio::awaitable<Result<tcp::socket>> {
    Result<tcp::socket> socket =
        co_await DialTcp(std::move(executor), "127.0.0.1:" + SplitHostPort(address)->port, deadline, 5s);
    if (socket) gateway_socket = static_cast<RawSocket>(socket->native_handle());
    co_return socket;
  };
  auto tunnel = NewTunnel("abcdefghijklmnopqrstuvwx." + std::string(TCPSuffix), "pwn", config);

  ConnectedPair pair;
  asio::co_spawn(
      pair.io, [tunnel, s = std::move(pair.server)]() mutable { return tunnel->Handle(std::move(s)); }, asio::detached);
  std::thread runner([&pair] { pair.io.run(); });
  // A round trip: the tunnel is set up and relaying.
  asio::write(pair.client, asio::buffer("k", 1));
  char echoed = 0;
  boost::system::error_code ec;
  asio::read(pair.client, asio::buffer(&echoed, 1), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(echoed, 'k');

  expectProbesAfter45AndEvery15Seconds(readKeepAlive(gateway_socket.load()));

  pair.client.shutdown(tcp::socket::shutdown_send);
  asio::read(pair.client, asio::buffer(&echoed, 1), ec);  // the gateway's end
  pair.client.close();
  runner.join();
}

}  // namespace
}  // namespace brenvo::proxy
