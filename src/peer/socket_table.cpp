#include "peer/socket_table.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace brenvo::peer {
namespace {

using tcp = boost::asio::ip::tcp;

// An address as the tables print it: each 32-bit word of the address in
// network order, printed as a hex number in the machine's own order.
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
  namespace ip = boost::asio::ip;
  const ip::address& address = endpoint.address();
  std::string text;
  if (!v6_table) {
    if (!address.is_v4()) return {};
    text = tableAddress(address.to_v4().to_bytes());
  } else if (address.is_v4()) {
    text = tableAddress(ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes());
  } else {
    text = tableAddress(address.to_v6().to_bytes());
  }
  return fmt::format("{}:{:04X}", text, endpoint.port());
}

}  // namespace

std::optional<unsigned long> SocketOwner(std::istream& table, const tcp::endpoint& local, const tcp::endpoint& remote,
                                         bool v6_table) {
  const std::string want_local = tableEndpoint(local, v6_table);
  const std::string want_remote = tableEndpoint(remote, v6_table);
  if (want_local.empty() || want_remote.empty()) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, at, to, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> at >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (at != want_local || to != want_remote) continue;
    if (inode == "0") return std::nullopt;
    unsigned long owner = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return owner;
  }
  return std::nullopt;
}

std::optional<unsigned long> SocketOwnerInTables(const char* tcp_path, const char* tcp6_path, const tcp::endpoint& local,
                                                 const tcp::endpoint& remote) {
  std::ifstream tcp_table(tcp_path);
  if (std::optional<unsigned long> owner = SocketOwner(tcp_table, local, remote, false)) return owner;
  // A peer on an IPv6 socket that reached an IPv4 address sits in the IPv6
  // table under the mapped form of both addresses.
  std::ifstream tcp6_table(tcp6_path);
  return SocketOwner(tcp6_table, local, remote, true);
}

}  // namespace brenvo::peer
