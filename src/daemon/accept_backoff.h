#pragma once
// Accept loops outlive shortages: a failure that says nothing about the
// listener itself is waited out, with pauses that grow while it lasts.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace brenvo::daemon {

/// True for accept failures that end by themselves: no descriptor or memory
/// left for the new socket, or a connection that went away before it was
/// accepted. Every other failure is the listener's own.
bool TemporaryAcceptFailure(const boost::system::error_code& ec);

/// The pauses of one accept loop between failed accepts: 5 ms, doubling up
/// to one second, back to the start after a successful accept.
class AcceptBackoff {
 public:
  /// True when the loop is not in an episode of failures yet.
  bool Calm() const { return pause_.count() == 0; }

  /// Waits for the next pause on `executor`.
  boost::asio::awaitable<void> Wait(boost::asio::any_io_executor executor);

  /// Ends the episode: the last accept succeeded.
  void Reset() { pause_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds pause_{0};
};

}  // namespace brenvo::daemon
