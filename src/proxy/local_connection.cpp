/*
 * Passes a relay's reads, writes and half-close on to a TCP socket, returning errors as values
 * instead of throwing.
 */
#include "proxy/local_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace brenvo::proxy {

namespace asio = boost::asio;

asio::awaitable<IoResult> LocalConnection::Read(std::span<char> buffer) {
  // Completes with whatever has arrived, which may be less than the buffer holds.
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, ec};
}

bool LocalConnection::HasBytesWaiting() {
  boost::system::error_code ec;
  // A failed query counts as no bytes waiting.
  return socket_.available(ec) > 0 && !ec;
}

asio::awaitable<IoResult> LocalConnection::Write(std::span<const char> data) {
  // async_write repeats until all of the data is sent or an error comes; n then says how much went
  // out before it.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, ec};
}

asio::awaitable<boost::system::error_code> LocalConnection::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

}  // namespace brenvo::proxy
