/*
 * Checks that the pool runs calls side by side up to its limit and queues the rest. Calls block on
 * a condition the test controls, so the tests wait for counters to reach a state instead of
 * relying on timing.
 */
#include "proxy/blocking_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brenvo::proxy {
namespace {

using namespace std::chrono_literals;

// Counts the calls that run and holds each until the test lets them go.
struct Calls {
  std::mutex mu;
  std::condition_variable changed;
  int running = 0;
  int finished = 0;
  bool released = false;

  void call() {
    std::unique_lock lock(mu);
    ++running;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    --running;
    ++finished;
    changed.notify_all();
  }
  // `done` runs with the mutex held, so it may read the counters but must not lock. After 20 s
  // without success the result is false, so a stuck pool fails the test instead of hanging it.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, done);
  }
};

TEST(BlockingPool, RunsUpToItsThreadsAtOnceAndTheRestInTurn) {
  auto calls = std::make_shared<Calls>();
  BlockingPool pool(3);
  for (int i = 0; i < 5; ++i) pool.Run([calls] { calls->call(); });

  ASSERT_TRUE(calls->waitFor([&] { return calls->running == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  {
    std::lock_guard lock(calls->mu);
    EXPECT_EQ(calls->running, 3) << "more calls at once than threads";
    calls->released = true;
    calls->changed.notify_all();
  }
  // The two queued calls find `released` still set and pass straight through.
  EXPECT_TRUE(calls->waitFor([&] { return calls->finished == 5; }));
  EXPECT_LE(pool.Threads(), 3u);
}

TEST(BlockingPool, ABlockedCallDoesNotHoldUpTheNext) {
  auto blocked = std::make_shared<Calls>();
  auto quick = std::make_shared<Calls>();
  // Released beforehand, so this call never blocks.
  quick->released = true;
  BlockingPool pool(2);
  pool.Run([blocked] { blocked->call(); });
  ASSERT_TRUE(blocked->waitFor([&] { return blocked->running == 1; }));
  pool.Run([quick] { quick->call(); });
  EXPECT_TRUE(quick->waitFor([&] { return quick->finished == 1; }));
  std::lock_guard lock(blocked->mu);
  blocked->released = true;
  blocked->changed.notify_all();
}

}  // namespace
}  // namespace brenvo::proxy
