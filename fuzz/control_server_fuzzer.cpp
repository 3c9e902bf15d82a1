// The control server over raw bytes: the input is what a client sends on one
// connection before it shuts down its sending side; the real server, through
// the real Beast parser, guard and router, answers it from a registry held in
// memory (fresh for every input). The connection is one end of a socketpair
// that the server serves as an accepted connection, so no port is bound and
// nothing waits: the server sees the end of the input at once.
//
// The handlers never throw; should one (the guard, the router or an endpoint),
// the server would hide it behind a 500, so here it stops the fuzzer instead.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "control_server/server.h"
#include "memory_registry.h"

namespace {

namespace asio = boost::asio;
namespace control_server = brenvo::control_server;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(const std::string& what, std::string_view bytes) {
  std::fprintf(stderr, "control_server_fuzzer: %s\nreceived (%zu bytes): %.*s\n", what.c_str(), bytes.size(),
               static_cast<int>(bytes.size()), bytes.data());
  std::abort();
}

control_server::Handler stopOnThrow(control_server::Handler next, const std::string_view& input) {
  return
      [next = std::move(next), &input](control_server::Request& request) -> asio::awaitable<control_server::Response> {
        try {
          co_return co_await next(request);
        } catch (const std::exception& e) {
          fail(std::string("a handler threw: ") + e.what(), input);
        } catch (...) {
          fail("a handler threw", input);
        }
      };
}

// The client: sends the input, then shuts down its sending side.
asio::awaitable<void> send(local::socket& client, std::string_view input) {
  co_await asio::async_write(client, asio::buffer(input.data(), input.size()), kToken);
  boost::system::error_code ignored;
  client.shutdown(local::socket::shutdown_send, ignored);
}

// The client: reads every answer until the server closes.
asio::awaitable<void> receive(local::socket& client, std::string& answer) {
  co_await asio::async_read(client, asio::dynamic_buffer(answer), kToken);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A server that closes before reading everything makes the client's write
  // fail; that must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::perror("control_server_fuzzer: socketpair");
    std::abort();
  }

  brenvo::fuzz::MemoryRegistry registry;
  asio::io_context context;
  // The byte stream works whatever the family the socket object claims.
  tcp::socket served(context);
  served.assign(tcp::v4(), ends[0]);
  local::socket client(context);
  client.assign(local(), ends[1]);
  // A socketpair's peer has no owner to look up: it counts as the own user.
  control_server::Server server(context, tcp::acceptor(context), stopOnThrow(registry.Routes(), input), {},
                                [](const tcp::socket&) { return true; });

  std::string answer;
  asio::co_spawn(context, server.ServeConnection(std::move(served)), asio::detached);
  asio::co_spawn(context, send(client, input), asio::detached);
  asio::co_spawn(context, receive(client, answer), asio::detached);
  context.run();

  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) fail("an answer that is not HTTP/1.x", answer);
  return 0;
}
