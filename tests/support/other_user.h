#pragma once
// A connection made by another local user, for the checks that tell the
// daemon's own user from the rest (Linux, as root).
#include <sys/types.h>

#include <cstdint>

namespace brenvo::testsupport {

/// A child process that runs as "nobody" connects to 127.0.0.1:`port` and
/// keeps the connection open until Finish. Needs root.
class ConnectionFromNobody {
 public:
  static constexpr uid_t kUid = 65534;

  explicit ConnectionFromNobody(std::uint16_t port);
  ~ConnectionFromNobody();
  ConnectionFromNobody(const ConnectionFromNobody&) = delete;
  ConnectionFromNobody& operator=(const ConnectionFromNobody&) = delete;

  /// False when the child could not be started.
  bool Started() const { return child_ > 0; }

  /// Lets the child close its end and exit; true when it had connected and
  /// exited cleanly.
  bool Finish();

 private:
  pid_t child_ = -1;
  int release_ = -1;  // closing it lets the child go
};

}  // namespace brenvo::testsupport
