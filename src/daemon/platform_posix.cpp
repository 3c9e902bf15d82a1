#include "daemon/platform.h"

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

namespace brenvo::daemon {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void ReturnFreedMemory() {
#ifdef __GLIBC__
  // Free chunks inside the heaps, not only at their tops: connections close
  // in any order.
  malloc_trim(0);
#endif
}

std::int64_t ProcessID() { return static_cast<std::int64_t>(getpid()); }

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Here SO_REUSEADDR never lets a second socket bind a port that another
  // socket listens on. What it does allow is binding a port whose closed
  // connections linger in TIME_WAIT (a tunnel whose gateway hung up first
  // leaves one); without it a daemon restarted within a minute of such a
  // close would move the target to another port.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace brenvo::daemon
