#include "peer/socket_owner_netlink.h"

#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/sys_error.h"

namespace brenvo::peer {
namespace {

namespace ip = boost::asio::ip;
using tcp = boost::asio::ip::tcp;
using Owner = std::optional<unsigned long>;

// The kernel answers at once; the bound only keeps a lookup from ever hanging.
constexpr std::chrono::milliseconds kReplyTimeout{1000};
constexpr __u32 kSequence = 1;  // one request per socket

Error systemError(std::string_view what, int code) {
  return Error(fmt::format("socket diagnostics: {}: {}", what,
                           Describe(boost::system::error_code(code, boost::system::system_category()))));
}

// A mapped IPv4 address is that IPv4 address: the kernel finds IPv4
// connections, those of dual-stack IPv6 sockets included, by IPv4 address.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

// An address into a socket id's field, which holds it in network order.
void putAddress(const ip::address& address, __be32 (&field)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(field, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(field, bytes.data(), bytes.size());
  }
}

ip::address getAddress(__u8 family, const __be32 (&field)[4]) {
  if (family == AF_INET) {
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), field, bytes.size());
    return unmapped(ip::address_v4(bytes));
  }
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), field, bytes.size());
  return unmapped(ip::address_v6(bytes));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};
static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)), "the request has no padding");

// The kernel's answer to our request in one datagram from it.
Result<Owner> readReply(const char* data, std::size_t size, __u32 port, const Request& request) {
  const auto* header = reinterpret_cast<const nlmsghdr*>(data);
  // Signed and wider than a message length: NLMSG_NEXT may step below zero,
  // which NLMSG_OK then refuses.
  auto left = static_cast<std::int64_t>(size);
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != kSequence || header->nlmsg_pid != port) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error("socket diagnostics: short error reply");
      nlmsgerr error;
      std::memcpy(&error, NLMSG_DATA(header), sizeof error);
      // Zero would be an acknowledgement, which was not asked for.
      if (error.error == 0) return Error("socket diagnostics: acknowledgement instead of an answer");
      return systemError("lookup", -error.error);
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
      return Error(fmt::format("socket diagnostics: reply of type {}", header->nlmsg_type));
    }
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return Error("socket diagnostics: short reply");
    inet_diag_msg found;
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    if (found.idiag_family != AF_INET && found.idiag_family != AF_INET6) {
      return Error(fmt::format("socket diagnostics: reply of family {}", found.idiag_family));
    }
    // Where no connection matches, the kernel may answer with the socket
    // listening on the local end: only exactly the socket asked for counts.
    const inet_diag_sockid& want = request.body.id;
    const bool same =
        found.id.idiag_sport == want.idiag_sport && found.id.idiag_dport == want.idiag_dport &&
        getAddress(found.idiag_family, found.id.idiag_src) == getAddress(request.body.sdiag_family, want.idiag_src) &&
        getAddress(found.idiag_family, found.id.idiag_dst) == getAddress(request.body.sdiag_family, want.idiag_dst);
    if (!same || found.idiag_inode == 0) return Owner();
    return Owner(found.idiag_uid);
  }
  return Error("socket diagnostics: no answer in the reply");
}

}  // namespace

Result<Owner> SocketOwnerFromKernel(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const ip::address local_address = unmapped(local.address());
  const ip::address remote_address = unmapped(remote.address());
  // No socket joins an IPv4 address to an IPv6 one.
  if (local_address.is_v4() != remote_address.is_v4()) return Owner();

  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.header.nlmsg_seq = kSequence;
  request.body.sdiag_family = local_address.is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(local.port());
  request.body.id.idiag_dport = htons(remote.port());
  putAddress(local_address, request.body.id.idiag_src);
  putAddress(remote_address, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Descriptor diag(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return systemError("open", errno);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;  // port id 0: the kernel picks one
  if (::bind(diag.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) return systemError("bind", errno);
  socklen_t self_size = sizeof self;
  if (::getsockname(diag.get(), reinterpret_cast<sockaddr*>(&self), &self_size) != 0) {
    return systemError("port id", errno);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return systemError("send", sent < 0 ? errno : EMSGSIZE);

  alignas(nlmsghdr) char reply[8192];
  const auto until = std::chrono::steady_clock::now() + kReplyTimeout;
  for (;;) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (wait.count() <= 0) return systemError("reply", ETIMEDOUT);
    pollfd ready{diag.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return systemError("wait", errno);
    if (polled == 0) return systemError("reply", ETIMEDOUT);

    sockaddr_nl from{};
    iovec part{reply, sizeof reply};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(diag.get(), &message, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return systemError("receive", errno);
    if (message.msg_flags & MSG_TRUNC) return Error("socket diagnostics: reply larger than expected");
    if (from.nl_pid != 0) continue;  // only the kernel's word counts
    return readReply(reply, static_cast<std::size_t>(got), self.nl_pid, request);
  }
}

}  // namespace brenvo::peer
