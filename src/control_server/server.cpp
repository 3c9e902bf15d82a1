#include "control_server/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <future>
#include <set>
#include <string>
#include <utility>

#include "base/accept_backoff.h"
#include "base/sys_error.h"
#include "control_server/request_target.h"
#include "control_server/respond.h"

namespace brenvo::control_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Generous for any tool, small enough that the 5 s header limit bounds the
// memory a stalled client can pin.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The parser takes a chunked body's trailer only once the whole trailer sits
// in the read buffer, and checks no limit of its own on it. A buffer no larger
// than the header limit bounds the trailer as the header is bounded, and keeps
// every trailer field below the size at which the field container throws.
constexpr std::size_t kReadBufferLimit = kHeaderLimit;

// After the last answer on a connection the server stops sending and reads
// what the client still sends for a moment: closing with unread bytes would
// reset the connection and could destroy the answer before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;

enum class Next { kKeepAlive, kClose, kDrop };

std::string httpDate() { return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::time(nullptr))); }

// The server's own answer to a request it will not hand on, or nothing when
// the failure is the connection's rather than the request's.
std::optional<int> ownAnswerFor(const boost::system::error_code& ec) {
  static const boost::system::error_category& http_category =
      beast::http::make_error_code(beast::http::error::bad_method).category();
  if (ec.category() != http_category) return std::nullopt;
  if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message) return std::nullopt;
  if (ec == beast::http::error::header_limit) return 431;
  return 400;
}

Response ownAnswer(int status) {
  switch (status) {
    case 431: return WriteText(431, "431 Request Header Fields Too Large");
    case 500: return WriteText(500, "500 Internal Server Error");
    default: return WriteText(400, "400 Bad Request");
  }
}

// The reason a parsed header is still not a request this server takes (the
// parser itself takes only HTTP/1.0 and HTTP/1.1).
std::optional<int> refusal(const http::request_header<>& header) {
  std::size_t hosts = header.count(http::field::host);
  if (hosts > 1 || (header.version() >= 11 && hosts == 0)) return 400;
  if (!ParseRequestTarget(header.target())) return 400;
  return std::nullopt;
}

bool expectsContinue(const http::request_header<>& header) {
  auto expect = header.find(http::field::expect);
  return header.version() >= 11 && expect != header.end() && beast::iequals(expect->value(), "100-continue");
}

}  // namespace

struct ServerState {
  ServerState(asio::io_context& context, tcp::acceptor acceptor, Handler handler, ServerLimits limits,
              PeerCheck same_user)
      : context(context),
        acceptor(std::move(acceptor)),
        handler(std::move(handler)),
        limits(limits),
        same_user(std::move(same_user)) {}

  asio::io_context& context;
  tcp::acceptor acceptor;
  const Handler handler;
  const ServerLimits limits;
  const PeerCheck same_user;
  tcp::endpoint local;
  bool closed = false;
  std::set<beast::tcp_stream*> connections;

  void closeNow() {
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (beast::tcp_stream* stream : connections) stream->close();
  }
};

namespace {

using State = ServerState;

asio::awaitable<void> writeAndForget(beast::tcp_stream& stream, Response response, Clock::time_point deadline) {
  response.keep_alive(false);
  response.set(http::field::date, httpDate());
  response.prepare_payload();
  stream.expires_at(deadline);
  co_await http::async_write(stream, response, kToken);
}

// Stops sending, then reads and drops what the client still sends for a
// short while, then closes.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kToken);
    if (ec) break;
    drained += n;
  }
  stream.close();
}

// Waits for the first byte of the next request on a kept-alive connection.
asio::awaitable<bool> awaitNextRequest(const State& state, beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  stream.expires_after(state.limits.idle);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kToken);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

struct Body {
  std::string bytes;
  bool over_limit = false;
};

// Reads at most kMaxBodyBytes of the body, and tells whether the client
// announced or sent more.
asio::awaitable<std::optional<Body>> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               http::request_parser<http::buffer_body>& parser,
                                               boost::system::error_code& failure) {
  Body body;
  // One byte past the limit tells a chunked body that is too long from one
  // that ends exactly at it.
  std::size_t limit = kMaxBodyBytes + 1;
  if (auto length = parser.content_length(); length && *length > kMaxBodyBytes) {
    body.over_limit = true;
    limit = kMaxBodyBytes;
  }
  body.bytes.resize(limit);
  std::size_t got = 0;
  while (!parser.is_done() && got < limit) {
    parser.get().body().data = body.bytes.data() + got;
    parser.get().body().size = limit - got;
    // One read at a time: a client that sent the first kMaxBodyBytes of a
    // longer body may wait for the answer before it sends any more.
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kToken);
    got = limit - parser.get().body().size;
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      failure = ec;
      co_return std::nullopt;
    }
  }
  if (!parser.is_done() || got > kMaxBodyBytes) body.over_limit = true;
  body.bytes.resize(std::min(got, kMaxBodyBytes));
  co_return body;
}

asio::awaitable<Response> callHandler(const State& state, Request& request, bool& failed) {
  try {
    co_return co_await state.handler(request);
  } catch (...) {
    // Handlers never throw; should one, the client still gets an answer.
    failed = true;
  }
  co_return ownAnswer(500);
}

// Reads one request, hands it on and writes the answer.
asio::awaitable<Next> serveOne(const State& state, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               bool from_other_user) {
  const Clock::time_point started = Clock::now();
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // readBody caps it, and still answers

  stream.expires_at(started + state.limits.read_header);
  auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kToken);
  if (header_ec) {
    std::optional<int> status = ownAnswerFor(header_ec);
    if (!status) co_return Next::kDrop;
    co_await writeAndForget(stream, ownAnswer(*status), Clock::now() + state.limits.write);
    co_return Next::kClose;
  }
  const Clock::time_point write_deadline = Clock::now() + state.limits.write;
  if (std::optional<int> status = refusal(parser.get().base())) {
    co_await writeAndForget(stream, ownAnswer(*status), write_deadline);
    co_return Next::kClose;
  }

  if (expectsContinue(parser.get().base()) && !parser.is_done()) {
    http::response<http::empty_body> proceed{http::status::continue_, 11};
    stream.expires_at(write_deadline);
    auto [ec, n] = co_await http::async_write(stream, proceed, kToken);
    if (ec) co_return Next::kDrop;
  }

  stream.expires_at(started + state.limits.read);
  boost::system::error_code body_ec;
  std::optional<Body> body = co_await readBody(stream, buffer, parser, body_ec);
  if (!body) {
    std::optional<int> status = ownAnswerFor(body_ec);
    if (!status) co_return Next::kDrop;
    co_await writeAndForget(stream, ownAnswer(*status), write_deadline);
    co_return Next::kClose;
  }

  Request request;
  request.message = http::request<http::string_body>(std::move(parser.get().base()), std::move(body->bytes));
  request.from_other_user = from_other_user;
  bool keep_alive = request.message.keep_alive() && !body->over_limit;
  const bool head = request.message.method() == http::verb::head;

  bool failed = false;
  Response response = co_await callHandler(state, request, failed);
  if (failed) keep_alive = false;

  response.version(request.message.version() >= 11 ? 11 : 10);
  response.keep_alive(keep_alive);
  response.set(http::field::date, httpDate());
  response.prepare_payload();
  http::response_serializer<http::string_body> serializer(response);
  // The stream checks its deadline only while an operation waits, and a
  // write into an empty socket buffer never waits.
  if (Clock::now() >= write_deadline) co_return Next::kDrop;
  stream.expires_at(write_deadline);
  boost::system::error_code write_ec;
  if (head) {
    std::tie(write_ec, std::ignore) = co_await http::async_write_header(stream, serializer, kToken);
  } else {
    std::tie(write_ec, std::ignore) = co_await http::async_write(stream, serializer, kToken);
  }
  if (write_ec) co_return Next::kDrop;
  co_return keep_alive ? Next::kKeepAlive : Next::kClose;
}

asio::awaitable<void> serveRequests(const State& state, beast::tcp_stream& stream) {
  // The peer's owner is looked up once, while the peer surely still exists.
  const bool from_other_user = state.same_user && !state.same_user(stream.socket());
  beast::flat_buffer buffer(kReadBufferLimit);
  for (bool first = true;; first = false) {
    // Pipelined bytes already in the buffer start the next request at once.
    if (!first && buffer.size() == 0 && !co_await awaitNextRequest(state, stream, buffer)) co_return;
    Next next = co_await serveOne(state, stream, buffer, from_other_user);
    if (next == Next::kDrop) co_return;
    if (next == Next::kClose) {
      co_await lingeringClose(stream);
      co_return;
    }
  }
}

asio::awaitable<void> serveConnection(std::shared_ptr<State> state, tcp::socket socket) {
  // Close may have run between the accept and this coroutine's start.
  if (state->closed) co_return;
  beast::tcp_stream stream(std::move(socket));
  state->connections.insert(&stream);
  struct Unregister {
    State& state;
    beast::tcp_stream* stream;
    ~Unregister() { state.connections.erase(stream); }
  } unregister{*state, &stream};
  try {
    co_await serveRequests(*state, stream);
  } catch (...) {
    // Nothing may leave a detached coroutine; the connection just ends.
  }
  stream.close();
}

asio::awaitable<Error> acceptLoop(std::shared_ptr<State> state) {
  AcceptBackoff backoff;
  for (;;) {
    if (state->closed) co_return Error{};
    auto [ec, socket] = co_await state->acceptor.async_accept(kToken);
    if (state->closed || ec == asio::error::operation_aborted) co_return Error{};
    if (!ec) {
      backoff.Succeeded();
      asio::co_spawn(state->context, serveConnection(state, std::move(socket)), asio::detached);
      continue;
    }
    if (!TemporaryAcceptFailure(ec)) co_return Error(fmt::format("accept: {}", Describe(ec)));
    co_await backoff.Wait(state->context.get_executor());
  }
}

asio::awaitable<Error> serveUntilClosed(std::shared_ptr<State> state) {
  try {
    co_return co_await acceptLoop(state);
  } catch (const std::exception& e) {
    co_return Error(fmt::format("accept: {}", e.what()));
  }
}

}  // namespace

Server::Server(asio::io_context& context, tcp::acceptor acceptor, Handler handler, ServerLimits limits,
               PeerCheck same_user)
    : state_(std::make_shared<ServerState>(context, std::move(acceptor), std::move(handler), limits,
                                           std::move(same_user))) {
  boost::system::error_code ec;
  state_->local = state_->acceptor.local_endpoint(ec);
}

Server::~Server() {
  // No waiting here: a server may die with a context that never runs again.
  std::shared_ptr<ServerState> state = state_;
  if (state->context.get_executor().running_in_this_thread() || state->context.stopped()) {
    state->closeNow();
  } else {
    asio::post(state->context, [state] { state->closeNow(); });
  }
}

asio::awaitable<Error> Server::Serve() { return serveUntilClosed(state_); }

asio::awaitable<void> Server::ServeConnection(tcp::socket connection) {
  return serveConnection(state_, std::move(connection));
}

void Server::Close() {
  std::shared_ptr<ServerState> state = state_;
  if (state->context.get_executor().running_in_this_thread()) {
    state->closeNow();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  asio::post(state->context, [state, done] {
    state->closeNow();
    done->set_value();
  });
  while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (state->context.stopped()) {
      // Nothing runs the context any more, so nothing else touches the state.
      state->closeNow();
      return;
    }
  }
}

tcp::endpoint Server::LocalEndpoint() const { return state_->local; }

}  // namespace brenvo::control_server
