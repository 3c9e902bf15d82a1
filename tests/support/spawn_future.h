#pragma once
// Runs a coroutine on a context and hands its result to the test through a
// future, for results that asio's use_future cannot hold (no default value),
// and runs the context on the test's thread until that result is in.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <memory>

namespace brenvo::testsupport {

template <typename T, typename Context>
std::future<T> SpawnFuture(Context& context, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  boost::asio::co_spawn(
      context,
      [promise, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
      },
      boost::asio::detached);
  return result;
}

/// Runs handlers of `context` on this thread until `outcome` is ready, and
/// returns it. A context that an earlier wait ran out of work is restarted.
template <typename T, typename Context>
T RunUntilReady(Context& context, std::future<T>& outcome) {
  while (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (context.stopped()) context.restart();
    context.run_one();
  }
  return outcome.get();
}

}  // namespace brenvo::testsupport
