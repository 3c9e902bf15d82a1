#pragma once
// One daemon per state directory: the daemon that runs holds a lock file in
// the directory for its whole life, and tells its control port through it.
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"
#include "state/platform.h"

namespace brenvo::state {

/// Cause of LockInstance's failure while another daemon holds the directory
/// (test with brenvo::is).
extern const Error ErrInstanceLocked;

/// The state directory, held by this process until the lock is destroyed.
class InstanceLock {
 public:
  explicit InstanceLock(platform::File file) : file_(std::move(file)) {}
  InstanceLock(InstanceLock&& other) noexcept : file_(std::exchange(other.file_, platform::File{})) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  /// Records the control port in the lock file, for a daemon that is refused
  /// while this one still restores its targets; 0 records none.
  Error Publish(std::int64_t control_port);

 private:
  platform::File file_;
};

/// Dir() joined with "daemon.lock".
Result<std::string> LockPath();

/// Takes the state directory (creating it when missing) without waiting.
/// Fails with a cause that is ErrInstanceLocked while another daemon, in
/// this process or another, holds it.
Result<InstanceLock> LockInstance();

/// The control port that the lock's holder published; 0 when none was.
std::int64_t PublishedControlPort();

/// Removes what saves cut short left behind: "state.json." followed by
/// decimal digits only, in the state directory. Only the lock's holder may
/// call it, since a running save owns such a file. Failures are ignored.
void RemoveStaleTemporaries();

}  // namespace brenvo::state
