#pragma once
// Deadline arithmetic that cannot overflow with the very long limits a
// caller may configure.
#include <chrono>

namespace brenvo::proxy {

/// `when + span`, clamped to the clock's range.
inline std::chrono::steady_clock::time_point AddSaturating(std::chrono::steady_clock::time_point when,
                                                           std::chrono::nanoseconds span) {
  using clock = std::chrono::steady_clock;
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  if (span.count() > 0 && since_epoch > std::chrono::nanoseconds::max() - span) return clock::time_point::max();
  if (span.count() < 0 && since_epoch < std::chrono::nanoseconds::min() - span) return clock::time_point::min();
  return when + std::chrono::duration_cast<clock::duration>(span);
}

}  // namespace brenvo::proxy
