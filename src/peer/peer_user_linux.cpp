#include "peer/peer_user.h"

#include <unistd.h>

#include "peer/socket_owner_netlink.h"
#include "peer/socket_table.h"

namespace brenvo::peer {

bool PeerIsOwnUser(const boost::asio::ip::tcp::socket& connection) {
  boost::system::error_code ec;
  const auto peer = connection.remote_endpoint(ec);
  if (ec) return false;
  const auto self = connection.local_endpoint(ec);
  if (ec) return false;
  // The peer's socket has the peer's address as its local end. One query to
  // the kernel; the tables list every socket, so they are read only when the
  // kernel does not answer.
  Result<std::optional<unsigned long>> owner = SocketOwnerFromKernel(peer, self);
  if (!owner) owner = SocketOwnerInTables("/proc/net/tcp", "/proc/net/tcp6", peer, self);
  return *owner && **owner == ::geteuid();
}

}  // namespace brenvo::peer
