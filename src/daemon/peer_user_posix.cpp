#include "daemon/peer_user.h"

#include <unistd.h>

#include "daemon/socket_table.h"

namespace brenvo::daemon {

bool PeerIsOwnUser(const boost::asio::ip::tcp::socket& connection) {
  boost::system::error_code ec;
  const auto peer = connection.remote_endpoint(ec);
  if (ec) return false;
  const auto self = connection.local_endpoint(ec);
  if (ec) return false;
  // The peer's socket has the peer's address as its local end.
  const auto owner = SocketOwnerInTables("/proc/net/tcp", "/proc/net/tcp6", peer, self);
  return owner && *owner == ::geteuid();
}

}  // namespace brenvo::daemon
