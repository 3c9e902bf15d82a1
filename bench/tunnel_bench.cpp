// tunnel_bench: throughput, round-trip latency and connection set-up time of
// one tunnel against the in-process echo gateway on the loopback interface.
//
//   tunnel_bench [--mib N] [--round-trips N] [--connections N]
//
// Defaults: 256 MiB each way, 20000 round trips of 64 bytes, 200 connections.
// Not run by the tests: numbers depend on the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "proxy/dial.h"
#include "proxy/hostname.h"
#include "proxy/tunnel.h"
#include "test_ca.h"
#include "tls_gateway.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using brenvo::proxy::Config;
using brenvo::testsupport::GatewayOptions;
using brenvo::testsupport::TestCA;
using brenvo::testsupport::TlsGateway;

/// The daemon's accept loop in miniature, on a thread of its own.
class LocalListener {
 public:
  explicit LocalListener(std::shared_ptr<const brenvo::proxy::Tunnel> tunnel)
      : tunnel_(std::move(tunnel)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the thread starts: run() returns once the context has no work, so the pending
    // accept is what keeps the thread serving.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalListener() {
    // stop() makes run() return without waiting for open sessions. The join must come before the
    // members go, since the thread still uses io_ and acceptor_.
    io_.stop();
    thread_.join();
  }
  // The acceptor binds to port 0, so the kernel picks a free port and this reads it back.
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // as_tuple hands an accept failure back as ec instead of throwing; any such failure ends the
      // loop for good.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(
          socket.get_executor(),
          [tunnel = tunnel_, s = std::move(socket)]() mutable { return tunnel->Handle(std::move(s)); },
          asio::detached);
    }
  }

  std::shared_ptr<const brenvo::proxy::Tunnel> tunnel_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Returns a connected socket that the caller closes. A failed connect ends the process, so callers
// need not check the descriptor.
int connectTo(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Gathers the pieces a stream may split a message into, such as 64 bytes arriving as 40 and then
// 24. End of stream or an error before the last byte gives false.
bool readExactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

void throughput(std::uint16_t port, std::size_t mib) {
  int fd = connectTo(port);
  const std::size_t total = mib << 20;
  std::vector<char> chunk(1 << 16, 'x');
  auto started = clock_type::now();
  // Writing needs its own thread: the echo comes back while data still goes out, and if nobody
  // read it, the buffers on the way would fill and the writes stall. 1 MiB is 16 chunks, so the
  // loop ends exactly at total.
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) writeAll(fd, chunk.data(), chunk.size());
    // Half-close: the far end sees the end of the data while the echo can still be read. The read
    // loop below ends when the other side closes in turn.
    shutdown(fd, SHUT_WR);
  });
  std::vector<char> sink(1 << 16);
  std::size_t received = 0;
  for (ssize_t n; (n = recv(fd, sink.data(), sink.size(), 0)) > 0;) received += static_cast<std::size_t>(n);
  writer.join();
  double elapsed = seconds(clock_type::now() - started);
  close(fd);
  // The rate counts echoed bytes, so one direction only: 256 MiB in 2 s prints 128.0 MiB/s.
  std::printf("throughput: %zu MiB each way in %.2f s: %.1f MiB/s per direction%s\n", mib, elapsed,
              static_cast<double>(received) / (1 << 20) / elapsed, received == total ? "" : " (SHORT READ)");
}

void latency(std::uint16_t port, int round_trips) {
  int fd = connectTo(port);
  char message[64];
  std::memset(message, 'p', sizeof message);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(round_trips));
  for (int i = 0; i < round_trips; ++i) {
    auto started = clock_type::now();
    if (!writeAll(fd, message, sizeof message) || !readExactly(fd, message, sizeof message)) {
      std::printf("latency: connection ended early\n");
      break;
    }
    micros.push_back(seconds(clock_type::now() - started) * 1e6);
  }
  close(fd);
  if (micros.empty()) return;
  // Percentiles are positions in the sorted samples: of 20000, the median is index 10000 and p99
  // index 19800.
  std::sort(micros.begin(), micros.end());
  std::printf("round trip (64 bytes): median %.1f us, p99 %.1f us, max %.1f us over %zu\n", micros[micros.size() / 2],
              micros[micros.size() * 99 / 100], micros.back(), micros.size());
}

void setup(std::uint16_t port, int connections) {
  std::vector<double> millis;
  for (int i = 0; i < connections; ++i) {
    // The clock starts before connect(), whose success only proves the local listener; the
    // returned byte proves the whole path to the gateway and back.
    auto started = clock_type::now();
    int fd = connectTo(port);
    char byte = 'b';
    bool ok = writeAll(fd, &byte, 1) && readExactly(fd, &byte, 1);
    millis.push_back(seconds(clock_type::now() - started) * 1e3);
    close(fd);
    if (!ok) {
      std::printf("set-up: connection %d failed\n", i);
      return;
    }
  }
  std::sort(millis.begin(), millis.end());
  std::printf("connection set-up to first echoed byte: median %.2f ms, p99 %.2f ms over %zu\n",
              millis[millis.size() / 2], millis[millis.size() * 99 / 100], millis.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int round_trips = 20000;
  int connections = 200;
  // Reads flag and value in pairs: for "--mib 64 --connections 50", i is 1, then 3. A last flag
  // without a value and unknown flags are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::atol(argv[i + 1]);
    if (flag == "--mib") mib = static_cast<std::size_t>(value);
    if (flag == "--round-trips") round_trips = static_cast<int>(value);
    if (flag == "--connections") connections = static_cast<int>(value);
  }

  TestCA ca;
  GatewayOptions options;
  options.names = {"*." + std::string(brenvo::proxy::TCPSuffix)};
  TlsGateway gateway(ca, options);

  Config config;
  config.Port = gateway.Port();
  config.RootCAs = ca.TrustStore();
  // Keeps only the port of the address and dials loopback, so the tunnel's hostname needs no DNS
  // entry.
  config.Dial = [](asio::any_io_executor executor, std::string address, clock_type::time_point deadline) {
    std::string port = brenvo::proxy::SplitHostPort(address)->port;
    return brenvo::proxy::DialTcp(std::move(executor), "127.0.0.1:" + port, deadline, std::chrono::seconds(5));
  };
  config.Errorf = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  // Declared after the gateway, so destroyed before it: the listener's thread is joined while the
  // gateway still exists.
  LocalListener listener(brenvo::proxy::NewTunnel(
      "abcdefghijklmnopqrstuvwx." + std::string(brenvo::proxy::TCPSuffix), "bench", config));

  throughput(listener.Port(), mib);
  latency(listener.Port(), round_trips);
  setup(listener.Port(), connections);
  return 0;
}
