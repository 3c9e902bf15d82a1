/*
 * Connects to whichever of several addresses completes first, starting attempts one by one and
 * letting them overlap. The loop in ConnectRace starts an attempt, then sleeps on a timer until
 * the next start, the deadline or a completion; each completion handler records its outcome in the
 * shared Race and cancels that timer. The state has no lock, so the handlers and the coroutine
 * must not run at the same time on the given executor.
 */
#include "proxy/connect_race.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"
#include "proxy/deadline.h"

namespace brenvo::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using std::chrono::steady_clock;

namespace {

// Shared by the racing coroutine and the attempts' completion handlers, which
// may run after the race has ended: a closed loser still completes with
// "operation aborted".
struct Race {
  explicit Race(const asio::any_io_executor& executor) : wake(executor) {}

  asio::steady_timer wake;          // cancelled by every attempt that completes
  std::list<tcp::socket> attempts;  // a list: sockets never move while connecting
  std::size_t running = 0;
  tcp::socket* winner = nullptr;
  bool news = false;  // an attempt completed since the race last looked
  std::optional<std::string> last_failure;

  // Closing makes a pending connect complete as aborted, which in turn releases that handler's
  // hold on the Race.
  void closeAll() {
    for (tcp::socket& socket : attempts) {
      if (&socket == winner) continue;
      error_code ignored;
      socket.close(ignored);
    }
  }
};

void startAttempt(const std::shared_ptr<Race>& race, const asio::any_io_executor& executor,
                  const tcp::endpoint& endpoint) {
  tcp::socket& socket = race->attempts.emplace_back(executor);
  ++race->running;
  // The handler's copy of `race` keeps the list alive, and with it the socket it refers to.
  socket.async_connect(endpoint, [race, &socket](const error_code& ec) {
    --race->running;
    race->news = true;
    // A second success changes nothing: its socket stays a loser and is closed with the others.
    if (!ec && race->winner == nullptr) {
      race->winner = &socket;
    } else if (ec && ec != asio::error::operation_aborted) {
      // Aborted attempts are left out, so closing a socket never replaces a real reason for
      // failure.
      race->last_failure = LowerFirst(ec.message());
    }
    race->wake.cancel();
  });
}

}  // namespace

// The family of the first endpoint leads and the order within each family is kept: A6, B6, C6, D4
// becomes A6, D4, B6, C6.
std::vector<tcp::endpoint> InterleaveFamilies(std::vector<tcp::endpoint> endpoints) {
  if (endpoints.empty()) return endpoints;
  const bool first_v6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> preferred;
  std::vector<tcp::endpoint> other;
  for (tcp::endpoint& endpoint : endpoints) {
    (endpoint.address().is_v6() == first_v6 ? preferred : other).push_back(std::move(endpoint));
  }
  std::vector<tcp::endpoint> ordered;
  ordered.reserve(preferred.size() + other.size());
  for (std::size_t i = 0; i < preferred.size() || i < other.size(); ++i) {
    if (i < preferred.size()) ordered.push_back(preferred[i]);
    if (i < other.size()) ordered.push_back(other[i]);
  }
  return ordered;
}

asio::awaitable<Result<tcp::socket>> ConnectRace(asio::any_io_executor executor, std::vector<tcp::endpoint> endpoints,
                                                 steady_clock::time_point deadline,
                                                 std::chrono::nanoseconds attempt_delay) {
  const std::vector<tcp::endpoint> ordered = InterleaveFamilies(std::move(endpoints));
  if (ordered.empty()) co_return Error("no addresses");
  auto race = std::make_shared<Race>(executor);
  std::size_t next = 0;
  steady_clock::time_point next_start = steady_clock::now();
  for (;;) {
    // Looked at before the deadline, so a connection made just in time still counts.
    if (race->winner != nullptr) break;
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) {
      race->closeAll();
      co_return Error("connection timed out");
    }
    const bool more = next < ordered.size();
    // A failure that leaves nothing running starts the next address at once. With a delay of 250
    // ms, a first attempt refused after 40 ms is followed then, not at 250.
    if (more && (race->running == 0 || now >= next_start)) {
      startAttempt(race, executor, ordered[next++]);
      next_start = AddSaturating(now, attempt_delay);
      continue;
    }
    if (!more && race->running == 0) co_return Error(race->last_failure.value_or("connection failed"));
    race->news = false;
    // Once every address has been tried, only a completion or the deadline can matter.
    race->wake.expires_at(more ? std::min(next_start, deadline) : deadline);
    auto [ec] = co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted && !race->news) {
      // Cancelled by the caller, not woken by an attempt.
      race->closeAll();
      co_return Error("connection cancelled");
    }
  }
  // The socket is moved out and the pointer cleared first; closeAll then finds only losers and an
  // entry that no longer holds a connection.
  tcp::socket won = std::move(*race->winner);
  race->winner = nullptr;
  race->closeAll();
  co_return std::move(won);
}

}  // namespace brenvo::proxy
