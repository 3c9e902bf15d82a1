// The gateway's own contract where the end-to-end tests lean on it: Stop
// ends connections that are still open, whatever they are waiting for.
#include "tls_gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace brenvo::testsupport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(TlsGateway, StopEndsOpenConnectionsAndTheListener) {
  const TestCA ca;
  struct Case {
    const char* what;
    GatewayMode mode;
  };
  const Case cases[] = {
      {"waiting for a client hello", GatewayMode::kEcho},
      {"reading a silent connection", GatewayMode::kSilent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayOptions options;
    options.mode = c.mode;
    TlsGateway gateway(ca, options);
    asio::io_context io;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), gateway.Port());
    tcp::socket client(io);
    client.connect(at);
    ASSERT_TRUE(gateway.WaitUntil([](const auto& sessions) { return sessions.size() == 1; }, std::chrono::seconds(20)));

    gateway.Stop();  // returns only once every connection has ended

    EXPECT_TRUE(gateway.Sessions()[0].finished);
    char byte = 0;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    tcp::socket late(io);
    late.connect(at, ec);
    EXPECT_TRUE(ec) << "still listening";
  }
}

}  // namespace
}  // namespace brenvo::testsupport
