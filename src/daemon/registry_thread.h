#pragma once
// The thread the registry lives on: registry operations are posted to its
// context and their results come back to the caller.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <type_traits>

namespace brenvo::daemon {

/// The registry's context, run by one thread (or, in the fuzzer, by the
/// thread that runs everything).
class RegistryThread {
 public:
  explicit RegistryThread(boost::asio::io_context& context) : context_(context) {}

  boost::asio::io_context& Context() const { return context_; }

  /// Runs `work` on the registry thread and returns its result; runs it in
  /// place when already there. Blocks the calling thread.
  template <class F>
  auto Run(F work) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (context_.get_executor().running_in_this_thread()) return work();
    std::packaged_task<R()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(context_, [&task] { task(); });
    return result.get();
  }

  /// The same for a coroutine: the awaiting thread is not blocked.
  ///
  /// The result goes straight back to the awaiting coroutine's executor. (A
  /// co_spawn onto the registry context would first queue its completion
  /// behind every registry operation posted meanwhile, so that under a burst
  /// of requests each answer would wait for the whole burst.)
  template <class F>
  auto Await(F work) const -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    const auto awaiting = co_await boost::asio::this_coro::executor;
    std::optional<R> result;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [&](auto resume) {
          boost::asio::post(context_,
                            [&, resume = std::move(resume), guard = boost::asio::make_work_guard(awaiting)]() mutable {
                              result.emplace(work());
                              boost::asio::post(awaiting, std::move(resume));
                            });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }

 private:
  boost::asio::io_context& context_;
};

}  // namespace brenvo::daemon
