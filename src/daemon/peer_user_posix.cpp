#include "daemon/peer_user.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace brenvo::daemon {
namespace {

using tcp = boost::asio::ip::tcp;

// An address as the kernel's socket tables print it: each 32-bit word of the
// address in network order, printed as a hex number in the machine's order.
template <std::size_t N>
std::string tableAddress(const std::array<unsigned char, N>& bytes) {
  std::string text;
  for (std::size_t at = 0; at < N; at += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + at, 4);
    text += fmt::format("{:08X}", word);
  }
  return text;
}

std::string tableEndpoint(const tcp::endpoint& endpoint, bool v6_table) {
  const boost::asio::ip::address& address = endpoint.address();
  std::string text;
  if (!v6_table) {
    if (!address.is_v4()) return {};
    text = tableAddress(address.to_v4().to_bytes());
  } else if (address.is_v4()) {
    text = tableAddress(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes());
  } else {
    text = tableAddress(address.to_v6().to_bytes());
  }
  return fmt::format("{}:{:04X}", text, endpoint.port());
}

// The owner of the socket whose local end is `peer` and whose remote end is
// `self`, from one of the kernel's TCP tables. Only full sockets count: a
// socket its program has closed shows uid 0 and inode 0, and could pass for
// root's.
std::optional<uid_t> ownerIn(const char* table, const std::string& peer, const std::string& self) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (local != peer || remote != self) continue;
    if (inode == "0") return std::nullopt;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool PeerIsOwnUser(const tcp::socket& connection) {
  boost::system::error_code ec;
  const tcp::endpoint peer = connection.remote_endpoint(ec);
  if (ec) return false;
  const tcp::endpoint self = connection.local_endpoint(ec);
  if (ec) return false;
  // A peer on an IPv6 socket that reached an IPv4 address sits in the IPv6
  // table under the mapped form of both addresses.
  std::optional<uid_t> owner = ownerIn("/proc/net/tcp", tableEndpoint(peer, false), tableEndpoint(self, false));
  if (!owner) owner = ownerIn("/proc/net/tcp6", tableEndpoint(peer, true), tableEndpoint(self, true));
  return owner && *owner == ::geteuid();
}

}  // namespace brenvo::daemon
