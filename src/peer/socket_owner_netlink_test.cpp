// Asking the kernel who owns a socket, for real loopback connections; the
// tables the daemon read before serve as the reference.
#include "peer/socket_owner_netlink.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <string>

#include "peer/socket_table.h"
#include "other_user.h"

namespace brenvo::peer {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using tcp = ip::tcp;
using Owner = std::optional<unsigned long>;

std::string shown(const Result<Owner>& answer) {
  if (!answer) return "no answer (" + answer.error().message() + ")";
  return *answer ? std::to_string(**answer) : "no owner";
}

// The tables list a dual-stack socket that reached an IPv4 address under the
// mapped form; asked with plain IPv4 addresses they look in both tables.
Owner ownerInTables(const tcp::endpoint& local, const tcp::endpoint& remote) {
  auto plain = [](const tcp::endpoint& endpoint) {
    const ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return tcp::endpoint(ip::make_address_v4(ip::v4_mapped, address.to_v6()), endpoint.port());
    }
    return endpoint;
  };
  return SocketOwnerInTables("/proc/net/tcp", "/proc/net/tcp6", plain(local), plain(remote));
}

// A client connected over loopback, and the socket its server accepted.
struct Connection {
  explicit Connection(asio::io_context& ctx) : acceptor(ctx), client(ctx), accepted(ctx) {}
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket accepted;
};

// The server's socket has the family of `listen_on`, the client's that of
// `connect_to`; IPv6 sockets are dual-stack, so either may reach IPv4.
void connect(Connection& c, const ip::address& listen_on, const ip::address& connect_to) {
  c.acceptor.open(listen_on.is_v4() ? tcp::v4() : tcp::v6());
  if (listen_on.is_v6()) c.acceptor.set_option(ip::v6_only(false));
  c.acceptor.bind({listen_on, 0});
  c.acceptor.listen();
  c.client.open(connect_to.is_v4() ? tcp::v4() : tcp::v6());
  if (connect_to.is_v6()) c.client.set_option(ip::v6_only(false));
  c.client.connect({connect_to, c.acceptor.local_endpoint().port()});
  c.acceptor.accept(c.accepted);
}

bool hasIpv6Loopback() {
  asio::io_context ctx;
  boost::system::error_code ec;
  tcp::acceptor probe(ctx);
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind({ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

class SocketOwnerFromKernelTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without socket diagnostics there is no answer by design: the caller
    // reads the tables.
    const int diag = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) GTEST_SKIP() << "this kernel has no socket diagnostics";
    ::close(diag);
  }

  asio::io_context ctx_;
  const ip::address v4_ = ip::address_v4::loopback();
};

TEST_F(SocketOwnerFromKernelTest, FindsTheOwnerOfEitherEndOfAConnection) {
  const ip::address v6 = ip::address_v6::loopback();
  const ip::address v6_any = ip::address_v6::any();
  const ip::address v4_mapped = ip::make_address_v6(ip::v4_mapped, ip::address_v4::loopback());
  struct Case {
    const char* what;
    ip::address listen_on;
    ip::address connect_to;
  };
  const Case cases[] = {
      {"IPv4", v4_, v4_},
      {"IPv6", v6, v6},
      {"an IPv4 client of a dual-stack server, which sees mapped addresses", v6_any, v4_},
      {"a dual-stack client of an IPv4 server, whose socket holds mapped addresses", v4_, v4_mapped},
  };
  const bool ipv6 = hasIpv6Loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!ipv6 && (c.listen_on.is_v6() || c.connect_to.is_v6())) continue;
    Connection connection(ctx_);
    connect(connection, c.listen_on, c.connect_to);
    struct End {
      const char* what;
      tcp::endpoint local, remote;
    };
    const End ends[] = {
        // As the daemon asks about its peer: the client's socket, seen from the server.
        {"client", connection.accepted.remote_endpoint(), connection.accepted.local_endpoint()},
        {"server", connection.client.remote_endpoint(), connection.client.local_endpoint()},
    };
    for (const End& end : ends) {
      const Result<Owner> owner = SocketOwnerFromKernel(end.local, end.remote);
      ASSERT_TRUE(owner.ok()) << end.what << ": " << shown(owner);
      EXPECT_EQ(*owner, Owner(::geteuid())) << end.what;
      EXPECT_EQ(*owner, ownerInTables(end.local, end.remote)) << end.what;
    }
  }
}

TEST_F(SocketOwnerFromKernelTest, NoOwnerWithoutExactlyThatOpenSocket) {
  Connection connection(ctx_);
  connect(connection, v4_, v4_);
  const tcp::endpoint server = connection.accepted.local_endpoint();
  const tcp::endpoint client = connection.accepted.remote_endpoint();
  tcp::endpoint vacant;  // a port with no socket on it any more
  {
    tcp::acceptor gone(ctx_, tcp::endpoint(v4_, 0));
    vacant = gone.local_endpoint();
  }
  struct Case {
    const char* what;
    tcp::endpoint local, remote;
  };
  const Case cases[] = {
      {"no socket at that end", vacant, server},
      // The kernel answers such a query with the listener on the local end.
      {"the listener, asked for a connection it never had", server, vacant},
      {"an IPv4 end joined to an IPv6 one", client, tcp::endpoint(ip::address_v6::loopback(), server.port())},
  };
  for (const Case& c : cases) {
    const Result<Owner> owner = SocketOwnerFromKernel(c.local, c.remote);
    EXPECT_FALSE(owner && *owner) << c.what << ": " << shown(owner);
  }

  // A closed socket lingers with its uid but without its inode: it has no
  // owner any more, and the kernel still answers for it.
  connection.client.close();
  const Result<Owner> closed = SocketOwnerFromKernel(client, server);
  EXPECT_TRUE(closed && !*closed) << shown(closed);
}

TEST_F(SocketOwnerFromKernelTest, AnotherUsersSocketIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  tcp::acceptor acceptor(ctx_, tcp::endpoint(v4_, 0));
  const unsigned short port = acceptor.local_endpoint().port();
  testsupport::ConnectionFromNobody nobody(port);
  ASSERT_TRUE(nobody.Started());
  tcp::socket accepted = acceptor.accept();
  const Result<Owner> owner = SocketOwnerFromKernel(accepted.remote_endpoint(), accepted.local_endpoint());
  EXPECT_TRUE(owner && *owner == Owner(65534)) << shown(owner);
  EXPECT_EQ(ownerInTables(accepted.remote_endpoint(), accepted.local_endpoint()), Owner(65534));
  EXPECT_TRUE(nobody.Finish());
}

}  // namespace
}  // namespace brenvo::peer
