#include "proxy/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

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
  // The upload runs as a task of its own and the download in this frame: a
  // parallel group of two tasks would cost every tunnel a frame and a task
  // more, which thousands of idle tunnels feel. Nothing may end this frame
  // while the upload still uses both sides, so requests to cancel are not
  // taken, and the end of the download waits for the upload's.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const auto executor = co_await asio::this_coro::executor;
  // Never expires: the upload's end cancels the wait.
  asio::steady_timer upload_over(executor, asio::steady_timer::time_point::max());
  bool upload_done = false;
  try {
    asio::co_spawn(executor, copyHalf(gateway, local), [&upload_over, &upload_done](const std::exception_ptr&) {
      upload_done = true;
      upload_over.cancel();
    });
  } catch (...) {
    upload_done = true;  // never started: out of memory
  }
  try {
    co_await copyHalf(local, gateway);
  } catch (...) {
  }
  while (!upload_done) {
    try {
      co_await upload_over.async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (...) {
    }
  }
}

}  // namespace brenvo::proxy
