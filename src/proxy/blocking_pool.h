#pragma once
// Calls that block, on threads of their own, so that no worker that carries
// tunnels ever waits for them.
#include <cstddef>
#include <functional>
#include <memory>

namespace brenvo::proxy {

/// Runs calls on up to `max_threads` threads at once; a call beyond that
/// waits for a free thread. Threads start when needed and end after 30 s
/// without work, so an idle daemon holds none. The threads are detached and
/// share the queue's state: a call may outlive the pool object.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Queues `call`. Calls queued after the pool object is gone never run.
  void Run(std::function<void()> call);

  /// Threads alive now, busy or idle.
  std::size_t Threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brenvo::proxy
