#pragma once
// Local listeners on 127.0.0.1: a pinned port or the first free automatic one.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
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
};

/// Binds a listener on 127.0.0.1:`port` (0: a port the system chooses) with
/// the system's maximum backlog. A port another socket listens on is never
/// bound twice; connections of an earlier listener of ours that linger after
/// their close do not hold the port. A port outside 0..65535 fails like a
/// port in use.
/// Fails with "listen tcp 127.0.0.1:<port>: <cause>".
Result<boost::asio::ip::tcp::acceptor> BindLoopback(const boost::asio::any_io_executor& executor,
                                                   std::int64_t port);

/// The requested port (0: none) when it binds, else the first port of
/// kFirstLocalPort..kLastLocalPort that binds. Ports in `held` (the daemon's
/// own listeners) cannot bind and are not tried. Fails with
/// "no free local port between 13370 and 13869".
Result<Listener> listen(const boost::asio::any_io_executor& executor, std::int64_t requested,
                        const std::set<std::int64_t>& held = {});

}  // namespace brenvo::daemon
