/*
 * Switches a socket's keep-alive on, then sets the idle time and the probe interval, stopping at
 * the first error.
 */
#include "proxy/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace brenvo::proxy {

boost::system::error_code EnableKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                                          std::chrono::seconds interval) {
  using Option = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using IntervalOption = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  // Each step runs only while ec is clear, since a later success would overwrite an earlier
  // failure.
  if (!ec) socket.set_option(Option(static_cast<int>(idle.count())), ec);
  if (!ec) socket.set_option(IntervalOption(static_cast<int>(interval.count())), ec);
  return ec;
}

}  // namespace brenvo::proxy
