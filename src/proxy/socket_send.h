#pragma once
// One non-blocking send on a raw socket, for the TLS stream's BIO.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

namespace brenvo::proxy {

/// The outcome of SendNow: the bytes the socket took, or why it took none.
struct SendResult {
  std::size_t bytes = 0;
  bool full = false;                // the socket takes nothing now: wait until it is writable
  boost::system::error_code error;  // the send failed for good
};

/// Sends what `socket` (non-blocking) takes of `data` now. A reset
/// connection comes back as an error, never as a signal.
SendResult SendNow(boost::asio::ip::tcp::socket::native_handle_type socket, std::span<const char> data);

}  // namespace brenvo::proxy
