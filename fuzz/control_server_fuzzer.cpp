// The control server over raw bytes: the input is what a client sends on one
// connection before it shuts down its sending side; the real server, through
// the real Beast parser, guard, router and the daemon's endpoints, answers it
// from the daemon's registry (fresh for every input). Only the registry's
// effects are stand-ins: a listener is an unopened socket with a port chosen
// like the daemon's, nothing is served, and the state file is not written.
// The connection is one end of a socketpair that the server serves as an
// accepted connection, so no port is bound and nothing waits: the server sees
// the end of the input at once.
//
// The handlers never throw; should one (the guard, the router or an endpoint),
// the server would hide it behind a 500, so here it stops the fuzzer instead.
#include <fmt/format.h>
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
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control_server/server.h"
#include "daemon/handlers.h"
#include "daemon/registry.h"
#include "daemon/registry_thread.h"

namespace {

namespace asio = boost::asio;
namespace control_server = brenvo::control_server;
namespace daemon = brenvo::daemon;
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

// The daemon's port choice without sockets: the requested port unless a
// target holds it, else the first automatic port no target holds.
brenvo::Result<daemon::Listener> bindNothing(asio::io_context& context, std::int64_t requested,
                                             const std::set<std::int64_t>& held) {
  if (requested != 0 && held.count(requested) == 0) return daemon::Listener{tcp::acceptor(context), requested, false};
  for (std::int64_t port = daemon::kFirstLocalPort; port <= daemon::kLastLocalPort; ++port) {
    if (held.count(port) == 0) return daemon::Listener{tcp::acceptor(context), port, requested != 0};
  }
  return brenvo::Error(
      fmt::format("no free local port between {} and {}", daemon::kFirstLocalPort, daemon::kLastLocalPort));
}

daemon::RegistryEffects effectsWithoutTheWorld(asio::io_context& context) {
  daemon::RegistryEffects effects;
  effects.bind = [&context](std::int64_t requested, const std::set<std::int64_t>& held) {
    return bindNothing(context, requested, held);
  };
  effects.serve = [](const std::shared_ptr<daemon::target>&) {};
  effects.save = [](std::vector<brenvo::state::Target>) { return brenvo::Error(); };
  effects.log = [](const std::string&) {};
  return effects;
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

  asio::io_context context;
  brenvo::daemon::Registry registry(effectsWithoutTheWorld(context));
  // The byte stream works whatever the family the socket object claims.
  tcp::socket served(context);
  served.assign(tcp::v4(), ends[0]);
  local::socket client(context);
  client.assign(local(), ends[1]);
  // A socketpair's peer has no owner to look up: it counts as the own user.
  control_server::Server server(
      context, tcp::acceptor(context),
      stopOnThrow(brenvo::daemon::routes(registry, brenvo::daemon::RegistryThread(context), "fuzz"), input), {},
      [](const tcp::socket&) { return true; });

  std::string answer;
  asio::co_spawn(context, server.ServeConnection(std::move(served)), asio::detached);
  asio::co_spawn(context, send(client, input), asio::detached);
  asio::co_spawn(context, receive(client, answer), asio::detached);
  context.run();

  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) fail("an answer that is not HTTP/1.x", answer);
  return 0;
}
