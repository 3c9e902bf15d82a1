#pragma once
// Accept loops outlive shortages: a failure that says nothing about the
// listener itself is waited out, with pauses that grow while it lasts.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>

namespace brenvo {

/// True for accept failures that end by themselves: no descriptor or memory
/// left for the new socket, or a connection that went away before it was
/// accepted. Every other failure is the listener's own.
bool TemporaryAcceptFailure(const boost::system::error_code& ec);

/// The pauses of one accept loop between failed accepts: 5 ms, doubling up
/// to one second, back to the start after a successful accept. A shortage
/// often lets an accept through now and then (a connection ends and frees a
/// descriptor), so an episode of failures ends only after ten seconds
/// without one.
class AcceptBackoff {
 public:
  /// Records a failed accept; true when it begins a new episode, which a
  /// loop that logs its shortages tells once.
  bool Failed();

  /// Waits for the next pause on `executor`.
  boost::asio::awaitable<void> Wait(boost::asio::any_io_executor executor);

  /// Records a successful accept: the next pause starts short again.
  void Succeeded() { pause_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds pause_{0};
  std::optional<std::chrono::steady_clock::time_point> last_failure_;
};

}  // namespace brenvo
