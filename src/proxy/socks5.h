#pragma once
// Asking a SOCKS5 proxy for a connection (RFC 1928), with user name and
// password authentication (RFC 1929).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <variant>

#include "base/error.h"
#include "proxy/outbound_proxy.h"

namespace brenvo::proxy {

/// Where the proxy is to connect: a name it resolves, or an address.
struct Socks5Destination {
  std::variant<std::string, boost::asio::ip::address> host;
  std::uint16_t port = 0;
};

/// Greets the proxy on `socket`, authenticates with the proxy URL's user
/// name and password when it had user info (offering no authentication
/// too), and asks for a connection to `destination`. On success the socket
/// carries that connection and nothing of the proxy's answer is left unread.
/// A refusal fails with the proxy's reason ("connection refused (SOCKS5
/// reply 5)", "the proxy refused the user name and password").
boost::asio::awaitable<Error> Socks5Connect(boost::asio::ip::tcp::socket& socket, const Socks5Destination& destination,
                                            const OutboundProxy& proxy);

}  // namespace brenvo::proxy
