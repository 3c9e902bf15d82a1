#include "proxy/proxy_exchange.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"

namespace brenvo::proxy {

namespace asio = boost::asio;

std::string ProxyIoError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the proxy closed the connection";
  return LowerFirst(ec.message());
}

asio::awaitable<Error> WriteToProxy(asio::ip::tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ProxyIoError(ec));
  co_return Error{};
}

asio::awaitable<Result<std::string>> ReadFromProxy(asio::ip::tcp::socket& socket, std::size_t n) {
  std::string bytes(n, '\0');
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ProxyIoError(ec));
  co_return bytes;
}

}  // namespace brenvo::proxy
