#pragma once
// The kernel's TCP socket tables (/proc/net/tcp and tcp6): who owns a socket.
#include <boost/asio/ip/tcp.hpp>
#include <istream>
#include <optional>

namespace brenvo::peer {

/// The user id that owns the socket whose local end is `local` and whose
/// remote end is `remote`, read from a table in the kernel's text format;
/// `v6_table` tells that the table is tcp6, where IPv4 addresses appear in
/// their mapped form. Nothing when no full socket matches: a socket whose
/// program has closed it shows uid 0 and inode 0, and could pass for root's.
std::optional<unsigned long> SocketOwner(std::istream& table, const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& remote, bool v6_table);

/// The same from the tables at `tcp_path` and then `tcp6_path`.
std::optional<unsigned long> SocketOwnerInTables(const char* tcp_path, const char* tcp6_path,
                                                 const boost::asio::ip::tcp::endpoint& local,
                                                 const boost::asio::ip::tcp::endpoint& remote);

}  // namespace brenvo::peer
