#include "peer/peer_user.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "peer/socket_table.h"

namespace brenvo::peer {
namespace {

using tcp = boost::asio::ip::tcp;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The process that owns the IPv4 connection from `peer` to `self`.
std::optional<DWORD> owningProcess(const tcp::endpoint& peer, const tcp::endpoint& self) {
  if (!peer.address().is_v4() || !self.address().is_v4()) return std::nullopt;
  std::vector<unsigned char> table;
  ULONG size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the two calls; a few rounds settle it.
  for (int round = 0; round < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++round) {
    table.resize(size);
    status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (status != NO_ERROR) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  const DWORD peer_address = htonl(peer.address().to_v4().to_uint());
  const DWORD self_address = htonl(self.address().to_v4().to_uint());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    if (row.dwLocalAddr == peer_address && ntohs(static_cast<u_short>(row.dwLocalPort)) == peer.port() &&
        row.dwRemoteAddr == self_address && ntohs(static_cast<u_short>(row.dwRemotePort)) == self.port()) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

// The user SID of a process's access token, as bytes.
std::optional<std::vector<unsigned char>> tokenUser(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  OwnedHandle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

bool underWine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The effective Unix user id of this process under Wine.
std::optional<unsigned long> unixUser() {
  std::ifstream status("Z:\\proc\\self\\status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (ids >> real >> effective) return effective;
  }
  return std::nullopt;
}

// Wine names no owning process (0 for every socket, after a search through
// every process's descriptors that grows with the number of sockets), but its
// sockets are Unix sockets, and the Unix side, reached through drive Z:,
// tells their owners as Linux does.
bool unixPeerIsOwnUser(const tcp::endpoint& peer, const tcp::endpoint& self) {
  const auto owner = SocketOwnerInTables("Z:\\proc\\net\\tcp", "Z:\\proc\\net\\tcp6", peer, self);
  static const std::optional<unsigned long> user = unixUser();
  return owner && user && *owner == *user;
}

}  // namespace

bool PeerIsOwnUser(const tcp::socket& connection) {
  boost::system::error_code ec;
  const tcp::endpoint peer = connection.remote_endpoint(ec);
  if (ec) return false;
  const tcp::endpoint self = connection.local_endpoint(ec);
  if (ec) return false;
  if (underWine()) return unixPeerIsOwnUser(peer, self);
  std::optional<DWORD> pid = owningProcess(peer, self);
  if (!pid) return false;
  if (*pid == GetCurrentProcessId()) return true;
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  // A process this user may not even query is not this user's.
  if (!process) return false;
  std::optional<std::vector<unsigned char>> theirs = tokenUser(process.get());
  std::optional<std::vector<unsigned char>> ours = tokenUser(GetCurrentProcess());
  return theirs && ours && *theirs == *ours;
}

}  // namespace brenvo::peer
