#pragma once
// The control API's HTTP server: HTTP/1.0 and 1.1 with keep-alive over an
// already listening acceptor, one coroutine per connection, with time limits
// that bound what a slow or stalled client can hold.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "base/error.h"
#include "control_server/http.h"

namespace brenvo::control_server {

struct ServerState;

/// How long a client may take; past a limit its connection is closed.
struct ServerLimits {
  /// From the start of a request (accept, or the first byte of the next
  /// request on a kept-alive connection) until its header is complete.
  std::chrono::milliseconds read_header{std::chrono::seconds(5)};
  /// From the same moment until the whole request, body included, is read.
  std::chrono::milliseconds read{std::chrono::seconds(15)};
  /// From the end of the request header until the answer is written.
  std::chrono::milliseconds write{std::chrono::seconds(15)};
  /// How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

/// Serves one Handler on the connections of one listening acceptor.
///
/// Requests reach the handler with their whole header and at most
/// kMaxBodyBytes of body; when the client announced or sent more, the
/// connection is closed after the answer. Requests that are not valid HTTP
/// (a parse error, a version other than 1.0 and 1.1, HTTP/1.1 without exactly
/// one Host header, a bad request target) get the server's own plain-text 400
/// (431 for a header over the size limit) and the connection is closed. HEAD answers carry the status and
/// headers of the handler's answer, Content-Length included, and no body.
class Server {
 public:
  /// `acceptor` must be open, bound and listening, and use `context`'s
  /// executor; every connection runs on `context`. `same_user` marks the
  /// requests of a connection it refuses as from another user; when empty,
  /// every connection counts as the server's own user's.
  Server(boost::asio::io_context& context, boost::asio::ip::tcp::acceptor acceptor, Handler handler,
         ServerLimits limits = {}, PeerCheck same_user = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Accepts and serves until Close. Completes with no error after Close,
  /// and with the accept failure ("accept: <reason>") when accepting fails
  /// for any other lasting reason; temporary shortages (descriptors, memory,
  /// an aborted handshake) are retried after a short pause. Never throws.
  /// Call once; the awaitable may outlive the Server.
  boost::asio::awaitable<Error> Serve();

  /// Serves one connection accepted elsewhere, on `context`, exactly as the
  /// accept loop serves the connections it accepts; Close ends it too.
  /// Completes when the connection is closed. Never throws.
  boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket connection);

  /// Closes the listener and every open connection at once, without waiting
  /// for requests in progress. Safe from any thread: from outside the
  /// context's thread it runs there and returns once done, so the context
  /// must be running (or stopped for good). Idempotent.
  void Close();

  /// The address the acceptor listens on.
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace brenvo::control_server
