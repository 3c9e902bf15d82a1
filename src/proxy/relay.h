#pragma once
// The two-way relay between the local connection and the gateway connection,
// and the capability a connection needs to be relayed: read, write, and close
// only its write direction.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

namespace brenvo::proxy {

/// The outcome of one read or write: bytes moved, and the error that ended
/// the call (end of stream is boost::asio::error::eof).
struct IoResult {
  std::size_t bytes = 0;
  boost::system::error_code error;
};

/// One side of a relay. A relay runs one reader and one writer on it at the
/// same time, on the connection's own thread. Lower case: the design
/// document's name for it.
class halfCloser {
 public:
  virtual ~halfCloser() = default;

  /// Reads at least one byte into `buffer`, or fails (end of stream included).
  virtual boost::asio::awaitable<IoResult> Read(std::span<char> buffer) = 0;

  /// Whether a Read now would find bytes without waiting. Cheap, but not
  /// free: one system call at most.
  virtual bool HasBytesWaiting() = 0;

  /// Writes all of `data`, or fails after writing `bytes` of it.
  virtual boost::asio::awaitable<IoResult> Write(std::span<const char> data) = 0;

  /// Closes the write direction only: the peer reads end of stream while
  /// reading from it goes on.
  virtual boost::asio::awaitable<boost::system::error_code> CloseWrite() = 0;
};

/// One direction: copies `source` to `destination` (through a pooled buffer
/// only while data flows) until end of stream or the first failed read or write, then closes the
/// write direction of `destination`. Every outcome is dropped on purpose: one
/// direction ending, for whatever reason, must not end the other. Never throws.
boost::asio::awaitable<void> copyHalf(halfCloser& destination, halfCloser& source);

/// Both directions at once; returns when both have ended, and only then:
/// requests to cancel it are not taken, since both sides stay in use until
/// then. Both sides must be used from the calling coroutine's thread only.
/// Never throws.
boost::asio::awaitable<void> Relay(halfCloser& local, halfCloser& gateway);

}  // namespace brenvo::proxy
