#pragma once
// The few operating-system services the daemon needs beyond Asio.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>

namespace brenvo::daemon {

/// Raises the soft limit on open descriptors to the hard limit, so thousands
/// of tunnels do not run out of sockets. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

/// The id of the running process.
std::int64_t ProcessID();

/// Makes an opened, not yet bound listener refuse a port that is in use. On
/// POSIX a socket without SO_REUSEADDR already does; Windows needs
/// SO_EXCLUSIVEADDRUSE.
void ExcludeAddressReuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace brenvo::daemon
