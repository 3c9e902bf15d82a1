// Windows sets both times in one call, in milliseconds (SIO_KEEPALIVE_VALS,
// every Windows version), and keeps its own count of unanswered probes.
#include "proxy/keep_alive.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace brenvo::proxy {

boost::system::error_code EnableKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                                          std::chrono::seconds interval) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return {::WSAGetLastError(), boost::system::system_category()};
  }
  return {};
}

}  // namespace brenvo::proxy
