#pragma once
// The HTTP types shared by the control server, its router and the handlers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <map>
#include <string>

namespace brenvo::control_server {

namespace http = boost::beast::http;

/// A request as the server hands it on: the whole header and at most the
/// first 8192 bytes of the body (the server closes the connection after the
/// answer when more was sent).
struct Request {
  http::request<http::string_body> message;
  /// Path wildcard values filled by the router ("selector"), percent-decoded.
  std::map<std::string, std::string> path_values;
  /// Set by the server when the connection's peer socket belongs to another
  /// user than the server's own (or its owner cannot be told).
  bool from_other_user = false;
};

using Response = http::response<http::string_body>;

/// Serves one request. Handlers never throw.
using Handler = std::function<boost::asio::awaitable<Response>(Request& request)>;

/// Tells whether an accepted connection's peer socket belongs to the server's
/// own user. Never throws.
using PeerCheck = std::function<bool(const boost::asio::ip::tcp::socket& connection)>;

/// The most of a request body that is read.
inline constexpr std::size_t kMaxBodyBytes = 8192;

}  // namespace brenvo::control_server
