#pragma once
// Bytes received from the gateway that OpenSSL has not taken yet.
#include <concepts>
#include <cstddef>
#include <span>
#include <utility>

#include "proxy/on_demand_buffer.h"

namespace brenvo::proxy {

/// One receive takes everything the socket holds (up to 64 KiB), and OpenSSL
/// then takes its records from memory: a burst of records costs one system
/// call instead of two per record, and OpenSSL never reads a socket that the
/// last receive already left empty.
class ReadAhead {
 public:
  bool Empty() const { return begin_ == end_; }

  /// Where the next receive goes (see OnDemandBuffer::Space). Only while
  /// Empty(): it may drop the buffer.
  template <std::predicate MoreWaiting>
  std::span<char> Space(MoreWaiting&& more_waiting) {
    begin_ = end_ = 0;
    space_ = buffer_.Space(std::forward<MoreWaiting>(more_waiting));
    return space_;
  }

  /// The last receive put `bytes` into Space().
  void Received(std::size_t bytes) {
    buffer_.Used(bytes);
    end_ = bytes;
  }

  /// Moves up to `size` received bytes to `out`; returns how many.
  std::size_t Take(char* out, std::size_t size);

 private:
  OnDemandBuffer buffer_;
  std::span<char> space_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace brenvo::proxy
