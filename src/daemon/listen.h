#pragma once
// Local listeners on 127.0.0.1, each with its twin on [::1] at the same port:
// a pinned port or the first free automatic one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <set>

#include "base/result.h"

namespace brenvo::daemon {

/// The automatic local-port range, both ends included (500 ports).
inline constexpr std::int64_t kFirstLocalPort = 13370;
inline constexpr std::int64_t kLastLocalPort = 13869;

/// An open listener with the port it is bound to.
struct Listener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::int64_t port = 0;
  /// A port was requested, failed to bind, and another one was taken.
  bool reassigned = false;
  /// The same port on [::1]: a tool that connects to `localhost` and tries
  /// ::1 first (Windows does) is answered at once instead of waiting for its
  /// connect to be refused. None when ::1 is not available there.
  std::optional<boost::asio::ip::tcp::acceptor> twin{};
  /// Why there is no twin, in the system's words; empty when there is one or
  /// none was tried.
  Error twin_missing{};
};

/// Binds a listener on 127.0.0.1:`port` (0: a port the system chooses) with
/// the system's maximum backlog. A port another socket listens on is never
/// bound twice; connections of an earlier listener of ours that linger after
/// their close do not hold the port. A port outside 0..65535 fails like a
/// port in use.
/// Fails with "listen tcp 127.0.0.1:<port>: <cause>".
Result<boost::asio::ip::tcp::acceptor> BindLoopback(const boost::asio::any_io_executor& executor,
                                                   std::int64_t port);

/// The same on [::1]:`port` (1..65535), with an IPv6-only socket so that it
/// never takes 127.0.0.1 as well. Fails with the system's words alone
/// ("address already in use"), which the caller puts in context.
Result<boost::asio::ip::tcp::acceptor> BindLoopbackV6(const boost::asio::any_io_executor& executor, std::int64_t port);

/// The requested port (0: none) when it binds on 127.0.0.1, else the first
/// port of kFirstLocalPort..kLastLocalPort that binds there, with its twin on
/// [::1] when that port binds there too: only 127.0.0.1 decides the port.
/// Ports in `held` (the daemon's own listeners) cannot bind and are not
/// tried. Fails with "no free local port between 13370 and 13869".
Result<Listener> listen(const boost::asio::any_io_executor& executor, std::int64_t requested,
                        const std::set<std::int64_t>& held = {});

}  // namespace brenvo::daemon
