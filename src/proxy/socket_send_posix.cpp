#include "proxy/socket_send.h"

#include <sys/socket.h>

#include <cerrno>

namespace brenvo::proxy {

// MSG_NOSIGNAL: a send to a connection the gateway has reset would otherwise
// raise SIGPIPE and end the daemon.
SendResult SendNow(boost::asio::ip::tcp::socket::native_handle_type socket, std::span<const char> data) {
  const auto n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
  if (n >= 0) return SendResult{static_cast<std::size_t>(n), false, {}};
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return SendResult{0, true, {}};
  return SendResult{0, false, boost::system::error_code(error, boost::system::system_category())};
}

}  // namespace brenvo::proxy
