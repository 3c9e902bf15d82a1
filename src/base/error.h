#pragma once
// Errors as values: a message plus an optional wrapped cause.
#include <memory>
#include <string>
#include <string_view>

namespace brenvo {

/// An error value. A default-constructed Error means "no error". Errors are
/// immutable and cheap to copy; sentinels are compared by identity with `Is`.
class [[nodiscard]] Error {
 public:
  Error() = default;

  /// A new error with this message and no cause.
  explicit Error(std::string message);

  /// A new error whose whole message is `message` and which keeps `cause`
  /// attached, so that `Is(err, cause_sentinel)` still holds.
  Error(std::string message, Error cause);

  explicit operator bool() const { return node_ != nullptr; }

  /// The message; empty for "no error".
  const std::string& message() const;

  /// The wrapped cause, or no error.
  Error cause() const;

  /// True when both refer to the same error value (identity, not text).
  bool Same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

/// "<context>: <cause message>", keeping the cause attached.
Error Wrap(std::string_view context, const Error& cause);

/// True when `err` or any cause in its chain is `target` (by identity).
bool Is(const Error& err, const Error& target);

}  // namespace brenvo
