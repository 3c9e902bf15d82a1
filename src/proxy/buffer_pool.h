#pragma once
// The process-wide pool of relay buffers, shared by every tunnel and thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace brenvo::proxy {

/// A pool of 64 KiB buffers: room for four full TLS records, so one read
/// or write moves several. Taking and returning are thread-safe; an
/// empty pool makes a new buffer, and idle buffers beyond a cap are freed.
class BufferPool {
 public:
  static constexpr std::size_t kBufferSize = 65536;
  using Storage = std::array<char, kBufferSize>;

  /// One buffer on loan; it goes back to its pool when this is destroyed.
  class Buffer {
   public:
    Buffer(BufferPool& pool, std::unique_ptr<Storage> storage);
    Buffer(Buffer&& other) noexcept = default;
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer();

    std::span<char> span() { return {storage_->data(), storage_->size()}; }

   private:
    BufferPool* pool_;
    std::unique_ptr<Storage> storage_;
  };

  /// `max_idle` buffers at most stay around between loans.
  explicit BufferPool(std::size_t max_idle) : max_idle_(max_idle) {
    idle_.reserve(max_idle_);  // returning a buffer never allocates
  }

  /// A buffer of exactly kBufferSize bytes (its content is whatever it held last).
  Buffer Take();

  /// Buffers currently idle in the pool.
  std::size_t Idle() const;

  /// Buffers currently on loan.
  std::size_t OnLoan() const { return on_loan_.load(); }

 private:
  void put(std::unique_ptr<Storage> storage);

  const std::size_t max_idle_;
  std::atomic<std::size_t> on_loan_{0};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Storage>> idle_;
};

/// The one pool all relays share.
BufferPool& bufferPool();

}  // namespace brenvo::proxy
