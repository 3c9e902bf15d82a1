#include "daemon/daemon_test_support.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <sstream>
#include <thread>

#include "base/sys_error.h"
#include "base/text.h"
#include "daemon/daemon_impl.h"
#include "daemon/listen.h"

namespace brenvo::daemon::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::vector<std::string> Capture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Capture::WaitFor(const std::string& part, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Text().find(part) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

HeldPort::HeldPort(std::int64_t port, bool any_address, bool reuse) : acceptor_(ctx_), port_(port) {
  acceptor_.open(tcp::v4());
  if (reuse) acceptor_.set_option(asio::socket_base::reuse_address(true));
  const auto address = any_address ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
  acceptor_.bind(tcp::endpoint(address, static_cast<unsigned short>(port)));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

bool PortIsFree(std::int64_t port) {
  asio::io_context ctx;
  return BindLoopback(ctx.get_executor(), port).ok();
}

std::vector<std::int64_t> FreeLocalPorts(std::size_t count) {
  std::vector<std::int64_t> ports;
  for (std::int64_t port = 13370; port <= 13869 && ports.size() < count; ++port) {
    if (PortIsFree(port)) ports.push_back(port);
  }
  if (ports.size() < count) ADD_FAILURE() << "not enough free ports in the automatic range";
  while (ports.size() < count) ports.push_back(0);
  return ports;
}

std::int64_t FreeEphemeralPort() {
  for (;;) {
    HeldPort probe(0);
    if (probe.port() < 13370 || probe.port() > 13869) return probe.port();
  }
}

namespace {

const std::shared_ptr<X509_STORE>& unusedTrustStore() {
  static const std::shared_ptr<X509_STORE> store = testsupport::TestCA().TrustStore();
  return store;
}

}  // namespace

std::string AddressInUse() {
  return describe(make_error_code(asio::error::address_in_use));
}

Running::Running(Options options) {
  // Reading the platform's roots costs every new target tens of milliseconds
  // (more under Wine), and these tests relay nothing: a store made once keeps
  // a burst of registry operations well within the server's time limits.
  if (!options.Proxy.RootCAs) options.Proxy.RootCAs = unusedTrustStore();
  options.Out = &out;
  if (!options.Err) options.Err = &err;
  daemon = New(std::move(options));
  started = daemon->Start();
}

Running::~Running() {
  if (daemon) (void)daemon->Close();
}

BusyRegistry::BusyRegistry(Daemon& daemon) {
  std::promise<void> started;
  std::future<void> running = started.get_future();
  std::promise<void> done;
  done_ = done.get_future();
  asio::post(daemon.impl_->registry_ctx,
             [&started, released = release_.get_future(), done = std::move(done)]() mutable {
               started.set_value();
               released.wait();
               done.set_value();
             });
  running.wait();
}

BusyRegistry::~BusyRegistry() {
  release_.set_value();
  done_.wait();
}

Answer Exchange(std::int64_t port, const std::string& raw, bool head, std::chrono::milliseconds close_wait) {
  Answer answer;
  asio::io_context ctx;
  tcp::socket socket(ctx);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return answer;
  }
  asio::write(socket, asio::buffer(raw), ec);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  if (head) parser.skip(true);
  http::read(socket, buffer, parser, ec);
  if (ec) {
    ADD_FAILURE() << "read answer: " << ec.message();
    return answer;
  }
  const auto& message = parser.get();
  answer.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    std::string name(field.name_string());
    answer.headers[AsciiLower(name)] = std::string(field.value());
  }
  answer.body = message.body();
  // Nothing more is sent: an end of stream within the wait means the server
  // closed the connection after its answer.
  if (close_wait.count() > 0) {
    char byte = 0;
    socket.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + close_wait;
    for (;;) {
      socket.read_some(asio::buffer(&byte, 1), ec);
      if (ec == asio::error::would_block && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      break;
    }
    answer.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  return answer;
}

std::string JsonRequest(const std::string& method, const std::string& target, std::int64_t port,
                        const std::string& body) {
  std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n",
                                method, target, port);
  if (!body.empty() || method == "POST") raw += fmt::format("Content-Length: {}\r\n", body.size());
  raw += "\r\n";
  raw += body;
  return raw;
}

}  // namespace brenvo::daemon::test_support
