/*
 * Sorts accept errors into passing and lasting ones and paces the retries after them. Failed dates
 * the episode of failures and Wait lengthens the pause; the two are tracked apart, so a success
 * resets only the pause.
 */
#include "base/accept_backoff.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brenvo {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{1000};
constexpr std::chrono::seconds kQuietPeriod{10};

}  // namespace

bool TemporaryAcceptFailure(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory || ec == errc::interrupted ||
         ec == errc::protocol_error || ec == asio::error::try_again || ec == asio::error::would_block;
}

bool AcceptBackoff::Failed() {
  const auto now = std::chrono::steady_clock::now();
  // The gap runs from the latest failure, not the first: failures at 0, 8 and 16 seconds are one
  // episode.
  const bool begins = !last_failure_ || now - *last_failure_ >= kQuietPeriod;
  last_failure_ = now;
  return begins;
}

asio::awaitable<void> AcceptBackoff::Wait(asio::any_io_executor executor) {
  // The clamp lifts the initial 0 to 5 ms; later, 640 doubles to 1280 and is cut to 1000.
  pause_ = std::clamp(pause_ * 2, kFirstPause, kLongestPause);
  asio::steady_timer timer(executor, pause_);
  // as_tuple hands over the wait's error as a value instead of throwing it, and the value is
  // dropped.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace brenvo
