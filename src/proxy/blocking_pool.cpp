#include "proxy/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace brenvo::proxy {
namespace {

constexpr std::chrono::seconds kIdleThreadLife{30};

}  // namespace

struct BlockingPool::State {
  explicit State(std::size_t max_threads) : max_threads(max_threads) {}

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (!wake.wait_for(lock, kIdleThreadLife, [this] { return stopped || !queue.empty(); })) break;
      if (stopped) break;
      std::function<void()> call = std::move(queue.front());
      queue.pop_front();
      --idle;
      lock.unlock();
      call();
      call = nullptr;  // what the call holds goes before the thread waits again
      lock.lock();
      ++idle;
    }
    --idle;
    --threads;
  }

  const std::size_t max_threads;
  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopped = false;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

BlockingPool::~BlockingPool() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->queue.clear();
  state_->wake.notify_all();
}

void BlockingPool::Run(std::function<void()> call) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(call));
  // An idle thread that has not yet taken an earlier call is no help to this one.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    try {
      std::thread([state = state_] { state->run(); }).detach();
      // Counted only once the thread exists: a failed start must not leave
      // the pool believing it has a thread it never got.
      ++state_->threads;
      ++state_->idle;
    } catch (const std::system_error&) {
      // No thread now: the call waits for one of the others, or for the next
      // call's attempt to start one.
    }
  }
  state_->wake.notify_one();
}

std::size_t BlockingPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace brenvo::proxy
