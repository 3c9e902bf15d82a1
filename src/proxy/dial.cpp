/*
 * Turns an address text into a connected TCP socket: the text is split into host and port, the
 * host is resolved through the lookup pool, and the endpoints found go to ConnectRace. One
 * deadline, fixed when the dial starts, bounds both waits, so time spent resolving is taken from
 * connecting. A failure at one step ends the dial and is returned as its error.
 */
#include "proxy/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/text.h"
#include "proxy/connect_race.h"
#include "proxy/deadline.h"
#include "proxy/lookup_pool.h"

namespace brenvo::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The lookup cannot be interrupted: it runs on to its own end while the dial
// gives up at the deadline. The shared state outlives whichever of the two
// finishes last.
struct PendingLookup {
  explicit PendingLookup(const asio::any_io_executor& executor) : finished(executor) {}
  asio::steady_timer finished;
  bool done = false;
  LookupAnswer answer;
};

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> ResolveTcp(asio::any_io_executor executor, HostPort target,
                                                               std::chrono::steady_clock::time_point deadline) {
  auto lookup = std::make_shared<PendingLookup>(executor);
  // The timer serves as both limit and signal: it expires at the deadline, or is cancelled earlier
  // when the answer is in.
  lookup->finished.expires_at(deadline);
  auto& lookups = asio::use_service<LookupPool>(asio::query(executor, asio::execution::context));
  lookups.Start(target.host, target.port, executor, [lookup](LookupAnswer answer) {
    lookup->done = true;
    lookup->answer = std::move(answer);
    lookup->finished.cancel();
  });
  // as_tuple keeps the cancellation from being thrown as an exception. The wait's own result is
  // ignored, since done alone tells an answer from a timeout.
  co_await lookup->finished.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!lookup->done) co_return Error("name resolution timed out");
  if (lookup->answer.error) {
    co_return Error("lookup " + target.host + ": " + LowerFirst(lookup->answer.error.message()));
  }
  co_return std::move(lookup->answer.endpoints);
}

Result<HostPort> SplitHostPort(std::string_view address) {
  // The last colon, so "[::1]:443" splits into "[::1]" and "443". An empty host or port passes:
  // ":80" gives an empty host.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("address " + std::string(address) + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  // The size check comes first because front and back need a non-empty host, and a lone bracket is
  // no pair.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets the host's end is ambiguous: "::1:443" could be an address with a port or
    // an address alone.
    return Error("address " + std::string(address) + ": too many colons in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  std::string address;
  // Host "::1" with port 443 gives "[::1]:443", which SplitHostPort takes apart again. The host
  // must come without brackets, or it gets a second pair.
  if (host.find(':') != std::string_view::npos) {
    address += '[';
    address += host;
    address += ']';
  } else {
    address += host;
  }
  address += ':';
  address += std::to_string(port);
  return address;
}

asio::awaitable<Result<tcp::socket>> DialTcp(asio::any_io_executor executor, std::string address,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::nanoseconds timeout) {
  // Saturating, so a huge timeout becomes the clock's maximum and the caller's deadline wins; a
  // wrapped sum could lie in the past and end the dial at once.
  deadline = std::min(deadline, AddSaturating(std::chrono::steady_clock::now(), timeout));
  Result<HostPort> target = SplitHostPort(address);
  if (!target) co_return target.error();
  Result<std::vector<tcp::endpoint>> endpoints = co_await ResolveTcp(executor, *target, deadline);
  if (!endpoints) co_return endpoints.error();

  // A lookup can succeed with no endpoints; this gives that case an error naming the host.
  if (endpoints->empty()) co_return Error("no addresses for " + target->host);
  co_return co_await ConnectRace(executor, std::move(*endpoints), deadline);
}

}  // namespace brenvo::proxy
