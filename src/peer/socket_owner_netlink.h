#pragma once
// Who owns a TCP socket, asked of the kernel in one query (Linux socket
// diagnostics over netlink) instead of reading its whole socket tables.
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "base/result.h"

namespace brenvo::peer {

/// The user id that owns the TCP socket whose local end is `local` and whose
/// remote end is `remote`. IPv4 addresses may come in their mapped IPv6 form.
/// Nothing when the kernel's answer is a socket its program has closed (no
/// owner, like the tables' inode 0), or a socket other than exactly that one.
/// An error when the kernel gives no answer: no socket diagnostics, an error
/// reply (the kernel says "no such socket" the same way as "no TCP
/// diagnostics"), a malformed reply, or none within a second. The caller
/// then reads the tables (socket_table.h). Never throws.
Result<std::optional<unsigned long>> SocketOwnerFromKernel(const boost::asio::ip::tcp::endpoint& local,
                                                           const boost::asio::ip::tcp::endpoint& remote);

}  // namespace brenvo::peer
