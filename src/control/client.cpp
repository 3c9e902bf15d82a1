/*
 * Turns each client call into one blocking HTTP exchange with the daemon and sorts its failures.
 * The public operations go through doRequest and exchange, which runs the coroutine converse on an
 * io_context of its own until it finishes, so no connection outlives a call. Until the answer's
 * header has arrived, a failure is either ErrNoDaemon or an error with its own text. After that, a
 * failed body read travels inside the Reply, and doRequest looks at the status before it lets that
 * failure count.
 */
#include "control/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "base/text.h"

namespace brenvo::control {

const brenvo::Error ErrNoDaemon("no brenvo-proxy daemon is running");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr std::string_view kService = "brenvo-proxy";

struct Reply {
  unsigned status = 0;
  std::string reason;
  std::string body;          // what arrived of it
  brenvo::Error body_error;  // the body's read failed after the answer began
};

std::string hostOf(std::int64_t port) { return fmt::format("127.0.0.1:{}", port); }

// Failures of the connection itself (refused, reset, broken pipe) mean that
// nothing of ours answers; an answer that never comes, or is no HTTP, is
// reported as what it is.
brenvo::Error classifyReadFailure(const error_code& ec, std::int64_t port) {
  if (ec == beast::error::timeout) {
    return brenvo::Error(fmt::format("control request to {} timed out after {}s", hostOf(port), kRequestLimit.count()));
  }
  // Beast gives this code when the peer closes before the first byte of an answer. It belongs to
  // the HTTP category too, so it has to be tested before the category check below.
  if (ec == http::error::end_of_stream) {
    return brenvo::Error(fmt::format("control request to {}: connection closed without an answer", hostOf(port)));
  }
  // Beast's HTTP errors share one category, taken here from one of its codes. Comparing categories
  // catches a malformed header and one that was cut short alike.
  const auto& http_errors = http::make_error_code(http::error::end_of_stream).category();
  if (ec.category() == http_errors || ec == asio::error::eof) {
    return brenvo::Error(fmt::format("control request to {}: no valid HTTP answer: {}", hostOf(port), ec.message()));
  }
  return ErrNoDaemon;
}

brenvo::Error bodyReadFailure(const error_code& ec, std::int64_t port) {
  if (ec == beast::error::timeout) return classifyReadFailure(ec, port);
  return brenvo::Error(fmt::format("control request to {}: reading the answer: {}", hostOf(port), ec.message()));
}

brenvo::Error classifySendFailure(const error_code& ec, std::int64_t port) {
  if (ec == beast::error::timeout) return classifyReadFailure(ec, port);
  return ErrNoDaemon;
}

asio::awaitable<Result<Reply>> converse(beast::tcp_stream& stream, std::int64_t port,
                                        http::request<http::string_body>& request) {
  // With as_tuple an operation returns its error code as a value instead of throwing, so each step
  // can classify its own failure.
  constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));

  // One deadline for the whole exchange, connect included.
  stream.expires_after(kRequestLimit);
  if (auto [ec] = co_await stream.async_connect(endpoint, kToken); ec) co_return classifySendFailure(ec, port);
  if (auto [ec, n] = co_await http::async_write(stream, request, kToken); ec) co_return classifySendFailure(ec, port);

  beast::flat_buffer buffer;
  // Both reads need the same buffer and parser: the header read may already have taken in part of
  // the body, and the parser remembers how far it got.
  http::response_parser<http::string_body> parser;
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kToken); ec) {
    co_return classifyReadFailure(ec, port);
  }
  // An answer has arrived: a failure from here on is a failed read of its
  // body, which the caller weighs by the status, never a missing daemon.
  Reply reply;
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kToken); ec) {
    reply.body_error = bodyReadFailure(ec, port);
  }
  // The reply no longer depends on the connection, so a failing shutdown, for example after a
  // reset, changes nothing.
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // After a failed read this still yields the status, the reason and as much of the body as the
  // parser took in.
  http::response<http::string_body> response = parser.release();
  reply.status = response.result_int();
  reply.reason = std::string(response.reason());
  reply.body = std::move(response.body());
  co_return reply;
}

Result<Reply> exchange(std::int64_t port, std::string_view method, std::string_view path,
                       const std::optional<std::string>& body) {
  // The range is checked before converse narrows the port to 16 bits, where 70000 would become
  // 4464 and reach some other program. A negative port is an error of its own and not a missing
  // daemon.
  if (port < 0) return brenvo::Error(fmt::format("invalid control port {}", port));
  // Nothing can listen there: the same as a refused connection.
  if (port == 0 || port > 65535) return ErrNoDaemon;
  const http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) return brenvo::Error(fmt::format("invalid request method {}", method));

  // Beast writes the version as ten times the major number plus the minor one: 11 is HTTP/1.1.
  http::request<http::string_body> request(verb, path, 11);
  request.set(http::field::host, hostOf(port));
  request.set(http::field::user_agent, "brenvo-proxy");
  // The daemon's guard refuses every method but GET without it; sent always.
  request.set(http::field::content_type, "application/json");
  if (body) request.body() = *body;
  // Derives Content-Length from the body, so the body must be in place by now.
  request.prepare_payload();

  asio::io_context io;
  beast::tcp_stream stream(io);
  std::optional<Result<Reply>> result;
  // The lambda needs a name: its coroutine reaches the captures through the lambda object, which
  // must therefore live until io.run() returns.
  auto store = [&]() -> asio::awaitable<void> { result.emplace(co_await converse(stream, port, request)); };
  std::exception_ptr failure;
  // An exception that leaves the coroutine arrives here, inside io.run(). Keeping it and
  // rethrowing it below gives it the same handling as one thrown by run itself.
  asio::co_spawn(io, store(), [&](std::exception_ptr e) { failure = e; });
  try {
    io.run();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return brenvo::Error(fmt::format("control request to {}: {}", hostOf(port), e.what()));
  }
  if (!result) return brenvo::Error(fmt::format("control request to {} did not complete", hostOf(port)));
  return std::move(*result);
}

brenvo::Error refusalOf(const Reply& reply) {
  // A body that does not decode, or whose message is empty, falls back on the status line: a plain
  // 404 page gives "daemon returned 404 Not Found".
  auto refusal = Decode<control::Error>(reply.body);
  if (refusal.ok() && !refusal->Message.empty()) return brenvo::Error(refusal->Message);
  if (reply.reason.empty()) return brenvo::Error(fmt::format("daemon returned {}", reply.status));
  return brenvo::Error(fmt::format("daemon returned {} {}", reply.status, reply.reason));
}

}  // namespace

Client::Client(std::int64_t port) : port_(port) {}

Client NewClient(std::int64_t port) { return Client(port); }

template <class Answer>
brenvo::Error Client::doRequest(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                                Answer* answer) const {
  auto reply = exchange(port_, method, path, body);
  if (!reply.ok()) return reply.error();
  // The status comes before body_error, so a refusal whose body broke off is still reported as a
  // refusal.
  if (reply->status != 200) return refusalOf(*reply);
  if (answer == nullptr) return {};
  // Only the first JSON value counts, so a body cut short after it still
  // reads; otherwise the failed read is the reason.
  auto decoded = Decode<Answer>(reply->body);
  if (!decoded.ok()) return reply->body_error ? reply->body_error : decoded.error();
  *answer = std::move(*decoded);
  return {};
}

Result<control::Status> Client::Status() const {
  control::Status status;
  if (brenvo::Error err = doRequest("GET", "/v1/status", std::nullopt, &status)) return err;
  // Something answers on the port, but unless it names our service it is not
  // our daemon. The version does not matter.
  if (status.Service != kService) return ErrNoDaemon;
  return status;
}

Result<AddResponse> Client::Add(const AddRequest& request) const {
  AddResponse response;
  if (brenvo::Error err = doRequest("POST", "/v1/targets", Encode(request), &response)) return err;
  return response;
}

Result<std::vector<control::Target>> Client::List() const {
  ListResponse response;
  if (brenvo::Error err = doRequest("GET", "/v1/targets", std::nullopt, &response)) return err;
  // A member of a local variable is not moved implicitly on return; without std::move the whole
  // list would be copied.
  return std::move(response.Targets);
}

Result<control::Target> Client::Remove(std::string_view selector) const {
  RemoveResponse response;
  // Escaping keeps a slash in the selector from starting another segment: "a/b" ends in "a%2Fb".
  // An empty selector leaves the bare "/v1/targets/", which is sent like any other path.
  const std::string path = "/v1/targets/" + EscapePathSegment(selector);
  if (brenvo::Error err = doRequest("DELETE", path, std::nullopt, &response)) return err;
  return std::move(response.Target);
}

std::string EscapePathSegment(std::string_view segment) {
  constexpr std::string_view kKept = "-_.~$&+:=@";
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    // Where char is signed, a byte from 0x80 up would be negative, and the shift below would not
    // give its upper half.
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HexDigit(byte >> 4, true));
      // The whole byte goes in, and HexDigit has to use its low four bits: for "/" (0x2F) the two
      // calls give "2" and "F".
      out.push_back(HexDigit(byte, true));
    }
  }
  return out;
}

}  // namespace brenvo::control
