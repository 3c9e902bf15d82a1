// Reading the kernel's socket tables, from text fixtures in their format.
#include "peer/socket_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brenvo::peer {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// The parser throws on malformed text, so a mistyped address fails the test instead of being
// looked up. The port is in host order, so it can be written with the same hex digits as the table
// shows.
tcp::endpoint v4(const char* address, unsigned short port) { return {ip::make_address_v4(address), port}; }

// Ports 0xA000 = 40960 and 0x3A5A = 14938; 127.0.0.1 and 127.0.0.2 in the
// machine's order of a little-endian host, as Linux on x86-64 prints them.
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:3A5A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0 100 0 0 10 0\n"
    "   1: 0100007F:A000 0100007F:3A5A 01 00000000:00000000 00:00000000 00000000  1000        0 1002 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:A001 0100007F:3A5A 06 00000000:00000000 03:00000F9B 00000000     0        0 0 3 0\n"
    "   3: 0100007F:3A5A 0100007F:A000 01 00000000:00000000 00:00000000 00000000     0        0 1003 1 0 20 4 30 10 -1\n"
    "   4: 0200007F:A002 0100007F:3A5A 01 00000000:00000000 00:00000000 00000000 65534        0 1004 1 0 20 4 30 10 -1\n"
    "   5: garbage\n";

const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:A003 0000000000000000FFFF00000100007F:3A5A 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 2001 1 0 20 4 30 10 -1\n";

// The peer goes in as the local end and the server as the remote one, because the wanted row is
// the one for the peer's socket.
TEST(SocketTable, FindsTheOwnerOfExactlyThatSocket) {
  const tcp::endpoint server = v4("127.0.0.1", 0x3A5A);
  struct Case {
    const char* what;
    tcp::endpoint peer;
    bool v6_table;
    std::optional<unsigned long> owner;
  };
  // Port 0xA001 matches a row on both ends and is turned down only for its inode 0. Port 0xA00F
  // matches none, so the scan also passes the garbage row, which has too few fields and is
  // skipped.
  const Case cases[] = {
      {"a user's connection", v4("127.0.0.1", 0xA000), false, 1000},
      {"another address of the loopback net", v4("127.0.0.2", 0xA002), false, 65534},
      {"a closed socket shows uid 0 and inode 0: unknown, not root", v4("127.0.0.1", 0xA001), false, std::nullopt},
      {"no such socket", v4("127.0.0.1", 0xA00F), false, std::nullopt},
      {"an IPv6 socket that reached the IPv4 server", v4("127.0.0.1", 0xA003), true, 1000},
      {"an IPv4 socket is not in the IPv6 table", v4("127.0.0.1", 0xA000), true, std::nullopt},
  };
  // SocketOwner reads its stream from the title line onward, so each case needs a fresh one.
  for (const Case& c : cases) {
    std::istringstream table(c.v6_table ? kTcp6 : kTcp);
    EXPECT_EQ(SocketOwner(table, c.peer, server, c.v6_table), c.owner) << c.what;
  }
  // The server's own end of the same connection matches only the other way round.
  std::istringstream table(kTcp);
  // Row 3 has uid 0 with inode 1003, so 0 is a real answer here. An empty optional would not
  // compare equal to it.
  EXPECT_EQ(SocketOwner(table, server, v4("127.0.0.1", 0xA000), false), 0ul);
}

}  // namespace
}  // namespace brenvo::peer
