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

  /// The space for the next read; `more_waiting` tells whether the source
  /// holds bytes now (asked only when LastReadFilled(): that costs a system
  /// call). It stays valid until the next call.
  std::span<char> Space(bool more_waiting);

  /// Records that the last read put `bytes` into Space().
  void Used(std::size_t bytes) { last_read_filled_ = bytes == last_space_; }

  /// Whether the last read filled the space it had.
  bool LastReadFilled() const { return last_read_filled_; }

  /// Whether a pooled buffer is held now.
  bool HoldsPooled() const { return pooled_.has_value(); }

 private:
  std::array<char, kInlineSize> inline_;
  std::optional<BufferPool::Buffer> pooled_;
  std::size_t last_space_ = 0;
  bool last_read_filled_ = false;
};

}  // namespace brenvo::proxy
