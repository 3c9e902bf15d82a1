#include "daemon/platform.h"

#include <sys/resource.h>
#include <unistd.h>

namespace brenvo::daemon {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

std::int64_t ProcessID() { return static_cast<std::int64_t>(getpid()); }

void ExcludeAddressReuse(boost::asio::ip::tcp::acceptor&, boost::system::error_code& ec) { ec.clear(); }

}  // namespace brenvo::daemon
