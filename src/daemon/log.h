#pragma once
// The daemon's error stream: whole lines, one writer at a time.
#include <mutex>
#include <ostream>
#include <string_view>

namespace brenvo::daemon {

/// Serializes diagnostic lines onto one stream. Guards nothing but the stream,
/// so it may be called from any thread, but never while the registry lock is
/// held (the two locks must never nest).
class Log {
 public:
  explicit Log(std::ostream& out) : out_(out) {}

  /// Writes `line` and one line feed in a single write and flushes. A failed
  /// write is ignored; the next line tries again.
  void Line(std::string_view line);

 private:
  std::mutex mu_;  // logMu
  std::ostream& out_;
};

}  // namespace brenvo::daemon
