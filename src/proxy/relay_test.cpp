#include "proxy/relay.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "proxy/local_connection.h"

namespace brenvo::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

/// A connection whose writes always fail, as after the peer stopped reading;
/// reading and half-closing still work.
class BrokenWrites final : public halfCloser {
 public:
  explicit BrokenWrites(halfCloser& inner) : inner_(inner) {}
  asio::awaitable<IoResult> Read(std::span<char> buffer) override { return inner_.Read(buffer); }
  bool HasBytesWaiting() override { return inner_.HasBytesWaiting(); }
  asio::awaitable<IoResult> Write(std::span<const char>) override {
    co_return IoResult{0, asio::error::broken_pipe};
  }
  asio::awaitable<boost::system::error_code> CloseWrite() override { return inner_.CloseWrite(); }

 private:
  halfCloser& inner_;
};

/// A connected pair of loopback sockets on `io`.
std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

asio::awaitable<std::string> readToEnd(tcp::socket& socket) {
  std::string data;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    data.append(buffer, n);
    if (ec) co_return data;
  }
}

/// A tool and a gateway, each connected to its end of a relay: `tool` and
/// `gateway` are the outer sockets a test drives.
struct RelayedPair {
  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> tool_pair = connectedPair(io);
  std::pair<tcp::socket, tcp::socket> gateway_pair = connectedPair(io);
  tcp::socket& tool = tool_pair.first;
  tcp::socket& gateway = gateway_pair.second;
  LocalConnection local{tool_pair.second};
  LocalConnection gateway_side{gateway_pair.first};
  bool relay_done = false;

  /// Starts the relay between the tool's side and `gateway_end`: the
  /// gateway's side, or a decorator of it.
  void StartRelay(halfCloser& gateway_end) {
    asio::co_spawn(
        io,
        [this, &gateway_end]() -> asio::awaitable<void> {
          co_await Relay(local, gateway_end);
          relay_done = true;
        },
        asio::detached);
  }

  /// Runs `script` beside the relay until both have nothing left to do.
  void Run(std::function<asio::awaitable<void>()> script) {
    asio::co_spawn(io, std::move(script), asio::detached);
    io.run_for(10s);
  }
};

TEST(Relay, AFailingWriteEndsOnlyItsOwnDirection) {
  RelayedPair pair;
  BrokenWrites broken_gateway(pair.gateway_side);
  pair.StartRelay(broken_gateway);
  std::string tool_received, gateway_received;
  pair.Run([&]() -> asio::awaitable<void> {
    // The tool's bytes hit the failing write: the gateway then reads end of
    // stream, because that direction is over and half-closed.
    co_await asio::async_write(pair.tool, asio::buffer(std::string("request")), asio::use_awaitable);
    gateway_received = co_await readToEnd(pair.gateway);
    // The other direction still carries the gateway's answer in full.
    co_await asio::async_write(pair.gateway, asio::buffer(std::string("answer after the failure")),
                               asio::use_awaitable);
    pair.gateway.shutdown(tcp::socket::shutdown_send);
    tool_received = co_await readToEnd(pair.tool);
  });

  EXPECT_EQ(gateway_received, "");
  EXPECT_EQ(tool_received, "answer after the failure");
  EXPECT_TRUE(pair.relay_done);
}

TEST(Relay, EachDirectionHalfClosesItsDestinationWhenItsSourceEnds) {
  RelayedPair pair;
  pair.StartRelay(pair.gateway_side);
  std::string at_gateway, at_tool;
  pair.Run([&]() -> asio::awaitable<void> {
    co_await asio::async_write(pair.tool, asio::buffer(std::string("ping")), asio::use_awaitable);
    pair.tool.shutdown(tcp::socket::shutdown_send);
    at_gateway = co_await readToEnd(pair.gateway);
    // Still open the other way until the gateway is done too.
    co_await asio::async_write(pair.gateway, asio::buffer(std::string("pong")), asio::use_awaitable);
    pair.gateway.shutdown(tcp::socket::shutdown_send);
    at_tool = co_await readToEnd(pair.tool);
  });

  EXPECT_EQ(at_gateway, "ping");
  EXPECT_EQ(at_tool, "pong");
  EXPECT_TRUE(pair.relay_done);
}

TEST(Relay, ADownloadThatEndsFirstLeavesTheUploadRunningUntilItEnds) {
  RelayedPair pair;
  pair.StartRelay(pair.gateway_side);
  std::string at_gateway, at_tool;
  bool done_before_upload_ended = true;
  pair.Run([&]() -> asio::awaitable<void> {
    co_await asio::async_write(pair.gateway, asio::buffer(std::string("banner")), asio::use_awaitable);
    pair.gateway.shutdown(tcp::socket::shutdown_send);
    at_tool = co_await readToEnd(pair.tool);
    done_before_upload_ended = pair.relay_done;
    // The upload goes on after the download is over.
    co_await asio::async_write(pair.tool, asio::buffer(std::string("late request")), asio::use_awaitable);
    pair.tool.shutdown(tcp::socket::shutdown_send);
    at_gateway = co_await readToEnd(pair.gateway);
  });

  EXPECT_EQ(at_tool, "banner");
  EXPECT_FALSE(done_before_upload_ended);
  EXPECT_EQ(at_gateway, "late request");
  EXPECT_TRUE(pair.relay_done);
}

}  // namespace
}  // namespace brenvo::proxy
