#include "proxy/lookup_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "proxy/dial.h"
#include "spawn_future.h"

namespace brenvo::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A resolver where "hung.test" answers only when the test says so, as a name
// whose DNS server never replies; every other name answers at once.
struct ScriptedResolver {
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> hung_calls{0};
};

// The lookup threads are detached and may finish after the test: they keep
// the resolver alive.
LookupFunc lookupWith(std::shared_ptr<ScriptedResolver> scripted) {
  return [scripted](const std::string& host, const std::string& port) {
    LookupAnswer answer;
    if (host == "hung.test") {
      ++scripted->hung_calls;
      std::unique_lock lock(scripted->mu);
      scripted->released_cv.wait(lock, [&] { return scripted->released; });
    }
    answer.endpoints.emplace_back(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
    return answer;
  };
}

void release(ScriptedResolver& scripted) {
  std::lock_guard lock(scripted.mu);
  scripted.released = true;
  scripted.released_cv.notify_all();
}

template <typename T>
T runUntilReady(asio::io_context& context, std::future<T>& outcome) {
  while (outcome.wait_for(0s) != std::future_status::ready) context.run_one();
  return outcome.get();
}

std::future<Result<std::vector<tcp::endpoint>>> startResolve(asio::io_context& context, std::string host,
                                                             std::chrono::nanoseconds limit) {
  return testsupport::SpawnFuture(
      context, ResolveTcp(context.get_executor(), HostPort{std::move(host), "443"}, steady_clock::now() + limit));
}

Result<std::vector<tcp::endpoint>> resolveIn(asio::io_context& context, std::string host,
                                             std::chrono::nanoseconds limit) {
  auto outcome = startResolve(context, std::move(host), limit);
  return runUntilReady(context, outcome);
}

TEST(LookupPoolTest, AHungLookupDoesNotHoldUpOtherNames) {
  auto resolver = std::make_shared<ScriptedResolver>();
  asio::io_context context(1);
  asio::make_service<LookupPool>(context, lookupWith(resolver));
  auto hung = startResolve(context, "hung.test", 60s);
  Result<std::vector<tcp::endpoint>> quick = resolveIn(context, "quick.test", 60s);
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->size(), 1u);
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
  release(*resolver);
  EXPECT_TRUE(runUntilReady(context, hung));
}

TEST(LookupPoolTest, OverlappingLookupsOfOneNameShareOneSystemLookup) {
  auto resolver = std::make_shared<ScriptedResolver>();
  asio::io_context context(1);
  asio::make_service<LookupPool>(context, lookupWith(resolver));
  auto first = startResolve(context, "hung.test", 60s);
  auto second = startResolve(context, "hung.test", 60s);
  context.poll();  // both reach their wait
  release(*resolver);
  EXPECT_TRUE(runUntilReady(context, first));
  EXPECT_TRUE(runUntilReady(context, second));
  EXPECT_EQ(resolver->hung_calls.load(), 1);
}

TEST(LookupPoolTest, ALookupPastTheDeadlineTimesOutAndOutlivesItsContext) {
  auto resolver = std::make_shared<ScriptedResolver>();
  {
    asio::io_context context(1);
    asio::make_service<LookupPool>(context, lookupWith(resolver));
    Result<std::vector<tcp::endpoint>> hung = resolveIn(context, "hung.test", 100ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message(), "name resolution timed out");
  }
  // The lookup returns after its context is gone: nothing may be posted to
  // it any more.
  release(*resolver);
}

TEST(LookupPoolTest, TheSystemResolverReadsTheHostsFile) {
  asio::io_context context(1);
  Result<std::vector<tcp::endpoint>> local = resolveIn(context, "localhost", 60s);
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE(local->front().address().is_loopback());
  EXPECT_EQ(local->front().port(), 443);
}

}  // namespace
}  // namespace brenvo::proxy
