#include "daemon/listen.h"

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "base/sys_error.h"
#include "daemon/platform.h"

namespace brenvo::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Error listenError(std::int64_t port, std::string_view step, const boost::system::error_code& ec) {
  return Error(fmt::format("listen tcp 127.0.0.1:{}: {}: {}", port, step, Describe(ec)));
}

// Opened, bound and listening by hand, so that the options are set before the
// bind (the acceptor's endpoint constructor sets its own). The step that
// failed, with the system's answer in `ec`; none on success.
const char* bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  if (acceptor.open(endpoint.protocol(), ec); ec) return "socket";
  // An IPv6 socket that also took IPv4 would collide with our own listener
  // on 127.0.0.1 wherever the system's default is dual-stack.
  if (endpoint.protocol() == tcp::v6()) {
    if (acceptor.set_option(asio::ip::v6_only(true), ec); ec) return "setsockopt";
  }
  if (PrepareListener(acceptor, ec); ec) return "setsockopt";
  if (acceptor.bind(endpoint, ec); ec) return "bind";
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return "listen";
  return nullptr;
}

// A twin that cannot be had leaves the listener serving 127.0.0.1 alone.
void addTwin(const asio::any_io_executor& executor, Listener& listener) {
  auto twin = BindLoopbackV6(executor, listener.port);
  if (!twin) {
    listener.twin_missing = twin.error();
    return;
  }
  listener.twin.emplace(std::move(twin).value());
}

}  // namespace

Result<tcp::acceptor> BindLoopback(const asio::any_io_executor& executor, std::int64_t port) {
  if (port < 0 || port > 65535) return Error(fmt::format("listen tcp 127.0.0.1:{}: invalid port", port));
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  if (const char* failed = bindAndListen(acceptor, endpoint, ec)) return listenError(port, failed, ec);
  return acceptor;
}

Result<tcp::acceptor> BindLoopbackV6(const asio::any_io_executor& executor, std::int64_t port) {
  if (port < 1 || port > 65535) return Error("invalid port");
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v6::loopback(), static_cast<unsigned short>(port));
  if (bindAndListen(acceptor, endpoint, ec)) return Error(Describe(ec));
  return acceptor;
}

Result<Listener> listen(const asio::any_io_executor& executor, std::int64_t requested,
                        const std::set<std::int64_t>& held) {
  std::optional<Listener> chosen;
  if (requested != 0) {
    if (auto bound = BindLoopback(executor, requested)) chosen.emplace(Listener{std::move(bound).value(), requested});
  }
  for (std::int64_t port = kFirstLocalPort; !chosen && port <= kLastLocalPort; ++port) {
    if (held.count(port) != 0) continue;  // a failed bind costs a system call or two; on Wine, far more
    if (auto bound = BindLoopback(executor, port)) {
      chosen.emplace(Listener{std::move(bound).value(), port, requested != 0});
    }
  }
  if (!chosen) return Error(fmt::format("no free local port between {} and {}", kFirstLocalPort, kLastLocalPort));
  addTwin(executor, *chosen);
  return std::move(*chosen);
}

}  // namespace brenvo::daemon
