#include "proxy/relay.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxy/on_demand_buffer.h"

namespace brenvo::proxy {

namespace asio = boost::asio;

asio::awaitable<void> copyHalf(halfCloser& destination, halfCloser& source) {
  try {
    OnDemandBuffer buffer;
    for (;;) {
      std::span<char> space = buffer.Space([&source] { return source.HasBytesWaiting(); });
      IoResult read = co_await source.Read(space);
      buffer.Used(read.bytes);
      // Bytes that came with an error still go out before the copy ends.
      if (read.bytes > 0) {
        IoResult written = co_await destination.Write(space.first(read.bytes));
        if (written.error || written.bytes < read.bytes) break;
      }
      if (read.error) break;
    }
  } catch (...) {
    // Out of memory or a cancelled wait; either way this direction is over.
  }
  try {
    co_await destination.CloseWrite();
  } catch (...) {
  }
}

asio::awaitable<void> Relay(halfCloser& local, halfCloser& gateway) {
  using asio::experimental::awaitable_operators::operator&&;
  try {
    // && cancels the sibling only when one side throws, and copyHalf never does.
    co_await (copyHalf(gateway, local) && copyHalf(local, gateway));
  } catch (...) {
  }
}

}  // namespace brenvo::proxy
