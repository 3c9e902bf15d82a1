#pragma once
// Room for one read: small while traffic is sparse, pooled while it flows, so
// that an idle connection holds no large buffer.
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "proxy/buffer_pool.h"

namespace brenvo::proxy {

/// Chooses where the next read lands. Interactive traffic (prompts, short
/// lines) fits the inline space; once a read fills the space it was given,
/// more is probably waiting, so the next read gets a pooled buffer, which
/// goes back to the pool after a read that left room to spare.
class OnDemandBuffer {
 public:
  static constexpr std::size_t kInlineSize = 1024;

  OnDemandBuffer() = default;
  OnDemandBuffer(const OnDemandBuffer&) = delete;
  OnDemandBuffer& operator=(const OnDemandBuffer&) = delete;

  /// The space for the next read. It stays valid until the next call.
  std::span<char> Space();

  /// Records that the last read put `bytes` into Space().
  void Used(std::size_t bytes) { last_read_filled_ = bytes == last_space_; }

  /// Whether a pooled buffer is held now.
  bool HoldsPooled() const { return pooled_.has_value(); }

 private:
  std::array<char, kInlineSize> inline_;
  std::optional<BufferPool::Buffer> pooled_;
  std::size_t last_space_ = 0;
  bool last_read_filled_ = false;
};

}  // namespace brenvo::proxy
