#pragma once
// The local tool's plain TCP connection as one side of a relay.
#include <boost/asio/ip/tcp.hpp>

#include "proxy/relay.h"

namespace brenvo::proxy {

/// Relays over a borrowed TCP socket; half-close is shutdown of the sending
/// direction, so the tool reads end of stream and can still send.
class LocalConnection final : public halfCloser {
 public:
  explicit LocalConnection(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  boost::asio::awaitable<IoResult> Read(std::span<char> buffer) override;
  bool HasBytesWaiting() override;
  boost::asio::awaitable<IoResult> Write(std::span<const char> data) override;
  boost::asio::awaitable<boost::system::error_code> CloseWrite() override;

 private:
  boost::asio::ip::tcp::socket& socket_;
};

}  // namespace brenvo::proxy
