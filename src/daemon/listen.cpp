#include "daemon/listen.h"

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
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

}  // namespace

Result<tcp::acceptor> BindLoopback(const asio::any_io_executor& executor, std::int64_t port) {
  if (port < 0 || port > 65535) return Error(fmt::format("listen tcp 127.0.0.1:{}: invalid port", port));
  // Opened, bound and listening by hand, so that the platform's options are
  // set before the bind (the acceptor's endpoint constructor sets its own).
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.open(tcp::v4(), ec); ec) return listenError(port, "socket", ec);
  if (PrepareListener(acceptor, ec); ec) return listenError(port, "setsockopt", ec);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  if (acceptor.bind(endpoint, ec); ec) return listenError(port, "bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return listenError(port, "listen", ec);
  return acceptor;
}

Result<Listener> listen(const asio::any_io_executor& executor, std::int64_t requested,
                        const std::set<std::int64_t>& held) {
  if (requested != 0) {
    if (auto bound = BindLoopback(executor, requested)) {
      return Listener{std::move(bound).value(), requested, false};
    }
  }
  for (std::int64_t port = kFirstLocalPort; port <= kLastLocalPort; ++port) {
    if (held.count(port) != 0) continue;  // a failed bind costs a system call or two; on Wine, far more
    if (auto bound = BindLoopback(executor, port)) {
      return Listener{std::move(bound).value(), port, requested != 0};
    }
  }
  return Error(fmt::format("no free local port between {} and {}", kFirstLocalPort, kLastLocalPort));
}

}  // namespace brenvo::daemon
