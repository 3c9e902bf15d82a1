#pragma once
// The tunnels' open connections, counted so that the memory a wave of them
// freed goes back to the system once they have closed.
#include <cstddef>
#include <mutex>
#include <utility>

namespace brenvo::daemon {

/// Counts open connections. When the count falls to a quarter of its peak
/// since the last return, and enough connections closed meanwhile, the
/// memory they freed is handed back: the allocator would otherwise keep a
/// burst's peak for the rest of a session that lasts hours. Thread-safe.
class OpenConnections {
 public:
  /// Counts one connection for as long as it lives. Movable, so that the
  /// function object a connection's task is spawned with can hold it.
  class Held {
   public:
    explicit Held(OpenConnections& counter) : counter_(&counter) { counter_->opened(); }
    Held(Held&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (counter_ != nullptr) counter_->closed();
    }

   private:
    OpenConnections* counter_;
  };

  /// Fewest closes worth a return: below it the freed memory is small.
  static constexpr std::size_t kWave = 64;

  std::size_t Open() const;

  /// How many times memory was handed back.
  std::size_t Returns() const;

 private:
  void opened();
  void closed();

  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
  std::size_t closed_ = 0;  // since the last return
  std::size_t returns_ = 0;
};

/// The one counter of this process: freed memory is the whole process's.
OpenConnections& ProcessOpenConnections();

}  // namespace brenvo::daemon
