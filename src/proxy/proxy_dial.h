#pragma once
// The connection to the gateway through an outbound proxy: the TCP
// connection to the proxy and the proxy's answer, under one deadline.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "proxy/outbound_proxy.h"
#include "proxy/tunnel.h"

namespace brenvo::proxy {

/// Connects to `proxy` with `dial` and has it connect to `hostname`:`port`
/// (for socks5, to the first address this process resolves the name to),
/// giving up at `deadline`. The socket then carries the connection to the
/// gateway. The error is the proxy's answer ("403 Forbidden"), the reason the
/// proxy could not be reached ("connection refused"), or at the deadline
/// "connection timed out" / "no answer from the proxy in time"; it never
/// holds the proxy's credentials.
boost::asio::awaitable<Result<tcp::socket>> DialThroughProxy(boost::asio::any_io_executor executor,
                                                             const OutboundProxy& proxy, const std::string& hostname,
                                                             std::int64_t port,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             const DialFunc& dial);

}  // namespace brenvo::proxy
