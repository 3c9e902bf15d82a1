#include "proxy/socket_send.h"

#include <winsock2.h>

namespace brenvo::proxy {

// Windows raises no signal on a reset connection, and reports socket errors
// through WSAGetLastError, not errno.
SendResult SendNow(boost::asio::ip::tcp::socket::native_handle_type socket, std::span<const char> data) {
  const int n = ::send(socket, data.data(), static_cast<int>(data.size()), 0);
  if (n >= 0) return SendResult{static_cast<std::size_t>(n), false, {}};
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return SendResult{0, true, {}};
  return SendResult{0, false, boost::system::error_code(error, boost::system::system_category())};
}

}  // namespace brenvo::proxy
