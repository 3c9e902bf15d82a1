#pragma once
// Reads and writes of the few messages a proxy and this process exchange
// before the proxied connection carries TLS, with the failures worded for
// the one diagnostic line.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenvo::proxy {

/// Writes all of `bytes`; the error is the system's reason.
boost::asio::awaitable<Error> WriteToProxy(boost::asio::ip::tcp::socket& socket, std::string_view bytes);

/// Reads exactly `n` bytes and nothing after them. A proxy that closes first
/// fails with "the proxy closed the connection".
boost::asio::awaitable<Result<std::string>> ReadFromProxy(boost::asio::ip::tcp::socket& socket, std::size_t n);

/// The system's reason for a failed read or write, as a message: lower case,
/// "the proxy closed the connection" at the end of stream.
std::string ProxyIoError(const boost::system::error_code& ec);

}  // namespace brenvo::proxy
