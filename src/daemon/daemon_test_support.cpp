#include "daemon/daemon_test_support.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "base/sys_error.h"
#include "base/text.h"
#include "control_server/http_test_support.h"
#include "daemon/daemon_impl.h"
#include "daemon/listen.h"

namespace brenvo::daemon::test_support {

namespace asio = boost::asio;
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

HeldPort::HeldPort(std::int64_t port, bool any_address, bool reuse, Family family) : acceptor_(ctx_), port_(port) {
  const bool v6 = family == Family::kV6;
  acceptor_.open(v6 ? tcp::v6() : tcp::v4());
  if (v6) acceptor_.set_option(asio::ip::v6_only(true));
  if (reuse) acceptor_.set_option(asio::socket_base::reuse_address(true));
  asio::ip::address address;
  if (v6) {
    address = any_address ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address_v6::loopback();
  } else {
    address = any_address ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address_v4::loopback();
  }
  acceptor_.bind(tcp::endpoint(address, static_cast<unsigned short>(port)));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

bool PortIsFree(std::int64_t port) {
  asio::io_context ctx;
  return BindLoopback(ctx.get_executor(), port).ok();
}

bool V6PortIsFree(std::int64_t port) {
  asio::io_context ctx;
  return BindLoopbackV6(ctx.get_executor(), port).ok();
}

std::string TwinTakenLine(const std::string& label, std::int64_t port) {
  return fmt::format("{}: [::1]:{} is not available ({}); serving 127.0.0.1:{} only", label, port, AddressInUse(),
                     port);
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

std::int64_t FreeOutsidePort() {
  // Below both systems' automatic ranges (32768.. on Linux and under Wine,
  // 49152.. on Windows): a port the system chose would be free again after the
  // probe, and any program's next connect or bind to port 0 could be handed it
  // before the test binds it. A random start keeps tests run side by side
  // from picking the same port.
  constexpr std::int64_t kFirst = 20000, kCount = 12000;
  std::mt19937 random(std::random_device{}());
  const std::int64_t start = std::uniform_int_distribution<std::int64_t>(0, kCount - 1)(random);
  for (std::int64_t i = 0; i < kCount; ++i) {
    const std::int64_t port = kFirst + (start + i) % kCount;
    if (PortIsFree(port)) return port;
  }
  ADD_FAILURE() << "no free port in " << kFirst << ".." << kFirst + kCount - 1;
  return 0;
}

namespace {

const std::shared_ptr<X509_STORE>& unusedTrustStore() {
  static const std::shared_ptr<X509_STORE> store = testsupport::TestCA().TrustStore();
  return store;
}

}  // namespace

std::string AddressInUse() { return Describe(make_error_code(asio::error::address_in_use)); }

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
  // A test that cares about Close's result calls it itself.
  if (daemon) static_cast<void>(daemon->Close());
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
  control_server::test_support::RawClient client(static_cast<std::uint16_t>(port));
  client.Send(raw);
  // A burst of clients may wait long behind one registry thread.
  const auto message = client.Read(head, std::chrono::minutes(2));
  if (!message) {
    ADD_FAILURE() << "no answer to: " << raw;
    return {};
  }
  Answer answer;
  answer.status = static_cast<int>(message->result_int());
  for (const auto& field : *message) answer.headers[AsciiLower(field.name_string())] = std::string(field.value());
  answer.body = message->body();
  if (close_wait.count() > 0) answer.closed = client.ClosedWithin(close_wait);
  return answer;
}

std::string JsonRequest(const std::string& method, const std::string& target, const std::string& body) {
  // An empty POST still says that its body is empty.
  const std::string length = body.empty() && method == "POST" ? "Content-Length: 0\r\n" : "";
  return control_server::test_support::Request11(method, target, "Content-Type: application/json\r\n" + length, body);
}

}  // namespace brenvo::daemon::test_support
