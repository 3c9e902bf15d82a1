#include "daemon/open_connections.h"

#include "daemon/platform.h"

namespace brenvo::daemon {

std::size_t OpenConnections::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t OpenConnections::Returns() const {
  std::lock_guard lock(mu_);
  return returns_;
}

void OpenConnections::opened() {
  std::lock_guard lock(mu_);
  ++open_;
  if (open_ > peak_) peak_ = open_;
}

void OpenConnections::closed() {
  {
    std::lock_guard lock(mu_);
    --open_;
    ++closed_;
    if (closed_ < kWave || open_ > peak_ / 4) return;
    peak_ = open_;
    closed_ = 0;
    ++returns_;
  }
  // Outside the lock: returning walks the whole heap, and connections keep
  // opening and closing on the other threads meanwhile.
  ReturnFreedMemory();
}

OpenConnections& ProcessOpenConnections() {
  static OpenConnections counter;
  return counter;
}

}  // namespace brenvo::daemon
