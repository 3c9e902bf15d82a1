/*
 * Checks the order in which addresses are tried and the outcome of racing connections to them,
 * using real loopback sockets as live, refusing and silent hosts. Each race test spawns
 * ConnectRace on an io_context made for one thread and runs that context on the test's own thread
 * until no work is left, so the future is ready when it is read. The listeners belong to the same
 * context and stay open throughout the race.
 */
#include "proxy/connect_race.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>

#include "spawn_future.h"

namespace brenvo::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

tcp::endpoint v4(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }
tcp::endpoint v6(unsigned short port) { return {asio::ip::make_address("::1"), port}; }

TEST(InterleaveFamiliesTest, StartsWithTheFirstFamilyThenAlternates) {
  struct Case {
    std::vector<tcp::endpoint> given;
    std::vector<tcp::endpoint> want;
  };
  // The ports only label the entries here; nothing is connected. When one family runs out, the
  // rest of the other follows in its own order: with one v4 address and the v6 addresses 2, 3 and
  // 4, the last two simply come after 2.
  const Case cases[] = {
      {{}, {}},
      {{v4(1)}, {v4(1)}},
      {{v6(1), v6(2), v4(3), v4(4)}, {v6(1), v4(3), v6(2), v4(4)}},
      {{v4(1), v6(2), v6(3), v6(4)}, {v4(1), v6(2), v6(3), v6(4)}},
      {{v4(1), v4(2), v4(3), v6(4)}, {v4(1), v6(4), v4(2), v4(3)}},
      {{v6(1), v4(2), v6(3), v4(4), v6(5)}, {v6(1), v4(2), v6(3), v4(4), v6(5)}},
  };
  for (const Case& c : cases) EXPECT_EQ(InterleaveFamilies(c.given), c.want);
}

// A loopback listener whose accept queue is full and never drained: the
// kernel drops every further SYN, as a host behind a broken route does.
class StalledListener {
 public:
  explicit StalledListener(asio::io_context& context) : acceptor_(context), filler_(context) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(v4(0));
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());  // takes the only place in the queue
  }
  // The bind asked for port 0, so the port the system picked is known only from the acceptor.
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

// A loopback port where nothing listens.
tcp::endpoint closedPort(asio::io_context& context) {
  tcp::acceptor acceptor(context, v4(0));
  // Read before the close, because a closed acceptor has no local endpoint to report.
  tcp::endpoint endpoint = acceptor.local_endpoint();
  acceptor.close();
  return endpoint;
}

Result<tcp::socket> race(asio::io_context& context, std::vector<tcp::endpoint> endpoints,
                         std::chrono::nanoseconds limit) {
  // The limit counts from this call, so it also covers the time until the context starts running.
  std::future<Result<tcp::socket>> outcome = testsupport::SpawnFuture(
      context, ConnectRace(context.get_executor(), std::move(endpoints), steady_clock::now() + limit));
  context.run();
  // A run that ends for lack of work leaves the context stopped; without the restart, a later run
  // on it would return at once.
  context.restart();
  return outcome.get();
}

TEST(ConnectRaceTest, AnAddressThatNeverAnswersDoesNotHoldUpTheNext) {
  asio::io_context context(1);
  StalledListener stalled(context);
  tcp::acceptor live(context, v4(0));
  // With one attempt after the other under one limit, the stalled address
  // would use up all of it.
  Result<tcp::socket> socket = race(context, {stalled.endpoint(), live.local_endpoint()}, 20s);
  ASSERT_TRUE(socket) << socket.error().message();
  // Both addresses share the same host, so the port tells which one won.
  EXPECT_EQ(socket->remote_endpoint(), live.local_endpoint());
}

TEST(ConnectRaceTest, ARefusedAddressGivesWayToTheNext) {
  asio::io_context context(1);
  tcp::acceptor live(context, v4(0));
  // A refusal ends the first attempt outright, so the second need not wait out the 250 ms delay.
  Result<tcp::socket> socket = race(context, {closedPort(context), live.local_endpoint()}, 20s);
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_EQ(socket->remote_endpoint(), live.local_endpoint());
}

TEST(ConnectRaceTest, ReportsTheLastFailureWhenEveryAddressFails) {
  asio::io_context context(1);
  Result<tcp::socket> socket = race(context, {closedPort(context), closedPort(context)}, 20s);
  ASSERT_FALSE(socket);
  // Both ports refuse, so the reason is the same whichever attempt fails last.
  EXPECT_EQ(socket.error().message(), "connection refused");
}

TEST(ConnectRaceTest, GivesUpAtTheDeadline) {
  asio::io_context context(1);
  StalledListener first(context);
  StalledListener second(context);
  // With the default delay the second attempt starts at 250 ms, so both are still pending when the
  // deadline comes at 300 ms.
  Result<tcp::socket> socket = race(context, {first.endpoint(), second.endpoint()}, 300ms);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message(), "connection timed out");
}

TEST(ConnectRaceTest, TheLosersAreClosed) {
  asio::io_context context(1);
  tcp::acceptor first(context, v4(0));
  tcp::acceptor second(context, v4(0));
  // A zero delay starts both attempts at once; both connect, one wins.
  std::future<Result<tcp::socket>> outcome = testsupport::SpawnFuture(
      context, ConnectRace(context.get_executor(), {first.local_endpoint(), second.local_endpoint()},
                           steady_clock::now() + 20s, 0ns));
  context.run();
  Result<tcp::socket> socket = outcome.get();
  ASSERT_TRUE(socket) << socket.error().message();
  // The winner is known by its remote port; the other listener holds whatever the losing attempt
  // left.
  tcp::acceptor& loser = socket->remote_endpoint() == first.local_endpoint() ? second : first;
  // The loser's connection, if it got that far, must be closed, not left
  // open beside the winner.
  loser.non_blocking(true);
  tcp::socket accepted(context);
  boost::system::error_code ec;
  // Non-blocking, so an empty queue gives would_block instead of hanging the test.
  loser.accept(accepted, ec);
  if (ec == asio::error::would_block) GTEST_SKIP() << "the losing attempt never reached its listener";
  ASSERT_FALSE(ec) << ec.message();
  // The read must block until the close arrives; in non-blocking mode it could report would_block
  // first.
  accepted.non_blocking(false);
  char byte;
  accepted.read_some(asio::buffer(&byte, 1), ec);
  // An orderly close reads as eof, an abortive one as a reset; both prove the peer let go.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace brenvo::proxy
