/*
 * Exercises the parsing of automatic answers, and how AutomaticProxy shares, keeps, times out and
 * expires them. Each connection is a coroutine on a local io_context that the test's own thread
 * drives, while the platform function blocks on a pool thread and its answer is posted back to
 * that context. State touched from both sides is therefore locked or atomic. Counting the
 * platform's calls tells a kept or shared answer from a new question.
 */
#include "proxy/automatic_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "spawn_future.h"

namespace brenvo::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(ParseAutomaticAnswer, TheFirstEntryAsAScriptOrWindowsWritesIt) {
  struct Case {
    const char* answer;
    const char* route;  // "direct", the proxy's Display(), or "error"
  };
  const Case cases[] = {
      {"", "direct"},
      {"DIRECT", "direct"},
      {" direct ; PROXY p:1", "direct"},
      {"PROXY 127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"PROXY 127.0.0.1:3128; DIRECT", "http://127.0.0.1:3128"},
      {"proxy.corp:8080", "http://proxy.corp:8080"},
      {"proxy.corp", "http://proxy.corp:80"},
      {"http=h:1", "http://h:1"},
      {"SOCKS s:1080", "socks5://s:1080"},
      {"SOCKS5 s:9", "socks5://s:9"},
      {"socks=s:9", "socks5://s:9"},
      {"PROXY [::1]:3128", "http://[::1]:3128"},
      {"PROXY ftp://p:1", "error"},
      {"PROXY p:99999", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Result<std::optional<OutboundProxy>> proxy = ParseAutomaticAnswer(c.answer);
    // The outer test is for an error, the inner one for an answer without a proxy, so "direct" and
    // "error" stay apart.
    const std::string route = !proxy ? "error" : *proxy ? (*proxy)->Display() : "direct";
    EXPECT_EQ(route, c.route);
  }
}

// A platform whose answers the test releases, counting the questions.
struct ScriptedPlatform {
  std::mutex mu;
  std::condition_variable changed;
  // Never set back to false: after one release, later questions are answered without blocking.
  bool released = false;
  int asked = 0;
  std::string last_url;

  // The function holds a plain pointer to this object, so the platform must outlive every question
  // asked through it.
  FindProxyFunc find(std::string answer) {
    return [this, answer](const std::string& url) {
      std::unique_lock lock(mu);
      ++asked;
      last_url = url;
      changed.notify_all();
      // Waiting gives up the mutex, which lets askedNow() and release() in while the question
      // hangs.
      changed.wait(lock, [this] { return released; });
      AutomaticAnswer found;
      // The parse result is used unchecked, so `answer` must be an entry that parses.
      found.proxy = *ParseAutomaticAnswer(answer);
      return found;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  int askedNow() {
    std::lock_guard lock(mu);
    return asked;
  }
};

// A failure is shown in parentheses, as in "direct (timed out)"; a plain direct answer has none.
std::string routeOf(const AutomaticAnswer& answer) {
  return answer.proxy ? answer.proxy->Display()
                      : "direct" + (answer.failure.empty() ? "" : " (" + answer.failure + ")");
}

TEST(AutomaticProxy, ConnectionsWaitingTogetherShareOneQuestionAndTheAnswerIsKept) {
  auto platform = std::make_shared<ScriptedPlatform>();
  AutomaticProxy automatic(platform->find("PROXY 127.0.0.1:3128"));
  asio::io_context io;
  // Far enough away that no wait in this test should end by its deadline.
  const auto later = steady_clock::now() + 60s;
  auto first = testsupport::SpawnFuture(io, automatic.For(io.get_executor(), "a.tcp.brenvo.io", later));
  auto second = testsupport::SpawnFuture(io, automatic.For(io.get_executor(), "a.tcp.brenvo.io", later));
  // Lets both coroutines run up to their wait before the answer is released, so that the second
  // joins the first one's question. The loop below then waits for the pool thread to reach the
  // platform.
  io.poll();
  while (platform->askedNow() == 0) std::this_thread::sleep_for(1ms);
  platform->release();
  EXPECT_EQ(routeOf(testsupport::RunUntilReady(io, first)), "http://127.0.0.1:3128");
  EXPECT_EQ(routeOf(testsupport::RunUntilReady(io, second)), "http://127.0.0.1:3128");
  // The answer is stored before the waiters are told, so this connection finds it kept and asks
  // nothing.
  auto third = testsupport::SpawnFuture(io, automatic.For(io.get_executor(), "a.tcp.brenvo.io", later));
  EXPECT_EQ(routeOf(testsupport::RunUntilReady(io, third)), "http://127.0.0.1:3128");
  EXPECT_EQ(platform->askedNow(), 1) << "one question for three connections";
  EXPECT_EQ(platform->last_url, "https://a.tcp.brenvo.io/");

  // The platform is still released, so this new question needs no second release.
  auto other = testsupport::SpawnFuture(io, automatic.For(io.get_executor(), "b.tcp.brenvo.io", later));
  EXPECT_EQ(routeOf(testsupport::RunUntilReady(io, other)), "http://127.0.0.1:3128");
  EXPECT_EQ(platform->askedNow(), 2) << "each host has its own answer";
}

// The platform holds its answer back until after the first connection has given up, so that wait
// can end only by its deadline.
TEST(AutomaticProxy, AnAnswerLateForItsConnectionIsDirectAndKeptForTheNext) {
  auto platform = std::make_shared<ScriptedPlatform>();
  AutomaticProxy automatic(platform->find("SOCKS s:1"));
  asio::io_context io;
  auto waited =
      testsupport::SpawnFuture(io, automatic.For(io.get_executor(), "a.tcp.brenvo.io", steady_clock::now() + 100ms));
  EXPECT_EQ(routeOf(testsupport::RunUntilReady(io, waited)), "direct (timed out)");
  platform->release();
  // The question went on; its answer serves the next connection at once.
  for (int tries = 0; tries < 2000; ++tries) {
    // With the deadline already reached, a connection gets the kept answer or times out at once;
    // while the question is still running it joins that one.
    auto next = testsupport::SpawnFuture(io, automatic.For(io.get_executor(), "a.tcp.brenvo.io", steady_clock::now()));
    const std::string route = routeOf(testsupport::RunUntilReady(io, next));
    if (route == "socks5://s:1") break;
    ASSERT_EQ(route, "direct (timed out)");
    // The answer is stored on the pool thread some time after the release, hence the repeated
    // tries: 2000 pauses of 5 ms allow at least 10 s.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(platform->askedNow(), 1);
}

TEST(AutomaticProxy, KeptAnswersExpire) {
  // Atomic because the pool thread counts and the test's thread reads.
  std::atomic<int> asked{0};
  AutomaticProxy automatic(
      [&asked](const std::string&) {
        ++asked;
        // Neither a proxy nor a failure, which routeOf shows as plain "direct".
        return AutomaticAnswer{};
      },
      0s);
  asio::io_context io;
  // Kept for 0 s, an answer expires at the moment it is stored, and an expiry equal to the current
  // time already counts as past. The second round must therefore ask again.
  for (int i = 0; i < 2; ++i) {
    auto answer =
        testsupport::SpawnFuture(io, automatic.For(io.get_executor(), "a.tcp.brenvo.io", steady_clock::now() + 60s));
    EXPECT_EQ(routeOf(testsupport::RunUntilReady(io, answer)), "direct");
  }
  EXPECT_EQ(asked.load(), 2);
}

// Whole lines are compared: the third differs from the first only in its proxy host, and counts as
// new. No question is asked for any of them.
TEST(AutomaticProxy, ALineIsSaidOnce) {
  AutomaticProxy automatic([](const std::string&) { return AutomaticAnswer{}; });
  EXPECT_TRUE(automatic.FirstTime("connecting through proxy http://p:1 (automatic configuration)"));
  EXPECT_FALSE(automatic.FirstTime("connecting through proxy http://p:1 (automatic configuration)"));
  EXPECT_TRUE(automatic.FirstTime("connecting through proxy http://q:1 (automatic configuration)"));
}

}  // namespace
}  // namespace brenvo::proxy
