#pragma once
// The few operating-system services the daemon needs beyond Asio.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>

namespace brenvo::daemon {

/// Raises the soft limit on open descriptors to the hard limit, so thousands
/// of tunnels do not run out of sockets. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

/// Hands memory the allocator holds free back to the system, where the C
/// library can; a no-op elsewhere.
void ReturnFreedMemory();

/// The id of the running process.
std::int64_t ProcessID();

/// Sets the options of an opened, not yet bound listener so that it never
/// binds a port another socket listens on, yet gets its own port back while
/// connections it served still linger in TIME_WAIT.
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace brenvo::daemon
