/*
 * Opens a TCP connection to an outbound proxy and asks it, over SOCKS5 or HTTP CONNECT, to connect
 * on to the destination. The work runs in order: a local lookup where the scheme needs one, the
 * connection, then the request. All of it races a single timer, so the steps share one deadline.
 * The working coroutine records its progress in a stage variable owned by its caller, which reads
 * it after a timeout to say what was under way.
 */
#include "proxy/proxy_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "proxy/dial.h"
#include "proxy/http_connect.h"
#include "proxy/socks5.h"

namespace brenvo::proxy {

using std::chrono::steady_clock;

namespace {

enum class Stage { kResolving, kConnecting, kAsking };

// The destination as the proxy is to be told it: socks5 gets an address
// this process looked up, the others the name.
asio::awaitable<Result<Socks5Destination>> socksDestination(asio::any_io_executor executor, const OutboundProxy& proxy,
                                                            const std::string& hostname, std::int64_t port,
                                                            steady_clock::time_point deadline) {
  Socks5Destination destination;
  // The port must fit 16 bits, as the cast drops anything above them.
  destination.port = static_cast<std::uint16_t>(port);
  // The name goes to the proxy unresolved, so this process makes no lookup for it.
  if (proxy.scheme == ProxyScheme::kSocks5h) {
    destination.host = hostname;
    co_return destination;
  }
  // Named, not a braced temporary inside the co_await: g++ 12 freed such a
  // temporary twice here.
  HostPort target{hostname, std::to_string(port)};
  Result<std::vector<tcp::endpoint>> endpoints = co_await ResolveTcp(executor, std::move(target), deadline);
  if (!endpoints) co_return endpoints.error();
  // A lookup can succeed with an empty list, and front() below needs at least one element.
  if (endpoints->empty()) co_return Error("no addresses for " + hostname);
  // Only the first address is used; the others are not tried if the proxy cannot reach it.
  destination.host = endpoints->front().address();
  co_return destination;
}

asio::awaitable<Result<tcp::socket>> connectAndAsk(asio::any_io_executor executor, const OutboundProxy& proxy,
                                                   const std::string& hostname, std::int64_t port,
                                                   steady_clock::time_point deadline, const DialFunc& dial,
                                                   Stage& stage) {
  // Filled exactly when the scheme is a SOCKS one, so it later also selects which protocol to
  // speak.
  std::optional<Socks5Destination> destination;
  if (proxy.scheme != ProxyScheme::kHttp) {
    Result<Socks5Destination> resolved = co_await socksDestination(executor, proxy, hostname, port, deadline);
    if (!resolved) co_return resolved.error();
    destination = std::move(*resolved);
  }
  // Set before the wait it describes, so that a timeout during the dial is not reported as one of
  // name resolution.
  stage = Stage::kConnecting;
  std::string proxy_address = JoinHostPort(proxy.host, proxy.port);
  Result<tcp::socket> socket = co_await dial(executor, std::move(proxy_address), deadline);
  if (!socket) co_return socket.error();
  stage = Stage::kAsking;
  Error refused;
  if (destination) {
    refused = co_await Socks5Connect(*socket, *destination, proxy);
  } else {
    const std::string target = JoinHostPort(hostname, port);
    refused = co_await HttpConnect(*socket, target, proxy);
  }
  // Returning here destroys the local socket, which closes the connection to the proxy.
  if (refused) co_return refused;
  co_return std::move(*socket);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> DialThroughProxy(asio::any_io_executor executor, const OutboundProxy& proxy,
                                                      const std::string& hostname, std::int64_t port,
                                                      steady_clock::time_point deadline, const DialFunc& dial) {
  using asio::experimental::awaitable_operators::operator||;
  // Passed by reference into the other coroutine. That is valid because `||` cancels the loser and
  // waits for it to finish before this frame goes on.
  Stage stage = Stage::kResolving;
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (connectAndAsk(executor, proxy, hostname, port, deadline, dial, stage) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 means the work ended before the timer, with a socket or with its own error; both are
  // passed on unchanged.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  switch (stage) {
    case Stage::kResolving: co_return Error("name resolution timed out");
    case Stage::kConnecting: co_return Error("connection timed out");
    case Stage::kAsking: break;
  }
  co_return Error("no answer from the proxy in time");
}

}  // namespace brenvo::proxy
