#include "daemon/platform.h"

#include <winsock2.h>
#include <windows.h>

namespace brenvo::daemon {

// Windows has no descriptor limit of this kind: sockets are bounded by memory.
void RaiseOpenFileLimit() {}

// The process heap decommits free memory by itself.
void ReturnFreedMemory() {}

std::int64_t ProcessID() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Windows' SO_REUSEADDR would let a second socket bind a port that is in
  // use; the exclusive option makes the first-free-port scan trustworthy.
  using exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive(true), ec);
}

}  // namespace brenvo::daemon
