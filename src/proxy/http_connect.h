#pragma once
// Asking an HTTP proxy for a tunnel: HTTP/1.1 CONNECT.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/error.h"
#include "proxy/outbound_proxy.h"

namespace brenvo::proxy {

/// Sends "CONNECT <target> HTTP/1.1" on a connection to `proxy`, with Basic
/// proxy authorization when the proxy URL had user info, and reads the
/// answer. On success the socket carries the tunnel and nothing of the
/// answer is left unread. A refusal fails with the proxy's status line
/// ("403 Forbidden", "407 Proxy Authentication Required"), other failures
/// with what went wrong ("the proxy closed the connection").
boost::asio::awaitable<Error> HttpConnect(boost::asio::ip::tcp::socket& socket, const std::string& target,
                                          const OutboundProxy& proxy);

}  // namespace brenvo::proxy
