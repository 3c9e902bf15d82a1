#pragma once
// Room for one read: small while traffic is sparse, taken from the
// process-wide pool while it flows, so that an idle connection holds no large
// buffer. The pool is shared by every tunnel and thread.
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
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

/// Chooses where the next read lands. Interactive traffic (prompts, short
/// lines) fits the inline space. A read that fills the space it was given
/// while more bytes are already waiting gets a pooled buffer for the next
/// read; the pooled buffer goes back as soon as the next read would have to
/// wait, so that no wait ever holds one.
class OnDemandBuffer {
 public:
  static constexpr std::size_t kInlineSize = 512;

  OnDemandBuffer() = default;
  OnDemandBuffer(const OnDemandBuffer&) = delete;
  OnDemandBuffer& operator=(const OnDemandBuffer&) = delete;

  /// The space for the next read. `more_waiting()` tells whether the source
  /// holds bytes now; it is asked only when the last read filled its space,
  /// as asking costs a system call. The space stays valid until the next call.
  template <std::predicate MoreWaiting>
  std::span<char> Space(MoreWaiting&& more_waiting) {
    return space(last_read_filled_ && more_waiting());
  }

  /// Records that the last read put `bytes` into Space().
  void Used(std::size_t bytes) { last_read_filled_ = bytes == last_space_; }

  /// Whether a pooled buffer is held now.
  bool HoldsPooled() const { return pooled_.has_value(); }

 private:
  std::span<char> space(bool pooled);

  std::array<char, kInlineSize> inline_;
  std::optional<BufferPool::Buffer> pooled_;
  std::size_t last_space_ = 0;
  bool last_read_filled_ = false;
};

}  // namespace brenvo::proxy
