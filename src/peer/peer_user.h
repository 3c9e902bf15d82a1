#pragma once
// Who is on the other end of a loopback connection: the control API serves
// only the user that runs the daemon.
#include <boost/asio/ip/tcp.hpp>

namespace brenvo::peer {

/// True when `connection`'s peer socket, on this machine, belongs to the user
/// this process runs as. False for another user's socket, and whenever the
/// owner cannot be told (the peer is gone, or the system will not say).
/// Never throws.
bool PeerIsOwnUser(const boost::asio::ip::tcp::socket& connection);

}  // namespace brenvo::peer
