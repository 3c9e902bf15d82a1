#include "proxy/relay.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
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

TEST(Relay, AFailingWriteEndsOnlyItsOwnDirection) {
  asio::io_context io;
  // Plain references: structured bindings cannot be captured by clang 14's lambdas.
  auto tool_pair = connectedPair(io);
  auto gateway_pair = connectedPair(io);
  tcp::socket& tool = tool_pair.first;
  tcp::socket& local_end = tool_pair.second;
  tcp::socket& gateway_end = gateway_pair.first;
  tcp::socket& gateway = gateway_pair.second;
  LocalConnection local(local_end);
  LocalConnection gateway_side(gateway_end);
  BrokenWrites broken_gateway(gateway_side);

  bool relay_done = false;
  std::string tool_received;
  std::string gateway_received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Relay(local, broken_gateway);
        relay_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The tool's bytes hit the failing write: the gateway then reads end
        // of stream, because that direction is over and half-closed.
        co_await asio::async_write(tool, asio::buffer(std::string("request")), asio::use_awaitable);
        gateway_received = co_await readToEnd(gateway);
        // The other direction still carries the gateway's answer in full.
        co_await asio::async_write(gateway, asio::buffer(std::string("answer after the failure")), asio::use_awaitable);
        gateway.shutdown(tcp::socket::shutdown_send);
        tool_received = co_await readToEnd(tool);
      },
      asio::detached);
  io.run_for(10s);

  EXPECT_EQ(gateway_received, "");
  EXPECT_EQ(tool_received, "answer after the failure");
  EXPECT_TRUE(relay_done);
}

TEST(Relay, EachDirectionHalfClosesItsDestinationWhenItsSourceEnds) {
  asio::io_context io;
  // Plain references: structured bindings cannot be captured by clang 14's lambdas.
  auto tool_pair = connectedPair(io);
  auto gateway_pair = connectedPair(io);
  tcp::socket& tool = tool_pair.first;
  tcp::socket& local_end = tool_pair.second;
  tcp::socket& gateway_end = gateway_pair.first;
  tcp::socket& gateway = gateway_pair.second;
  LocalConnection local(local_end);
  LocalConnection gateway_side(gateway_end);

  std::string at_gateway, at_tool;
  bool relay_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Relay(local, gateway_side);
        relay_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(tool, asio::buffer(std::string("ping")), asio::use_awaitable);
        tool.shutdown(tcp::socket::shutdown_send);
        at_gateway = co_await readToEnd(gateway);
        // Still open the other way until the gateway is done too.
        co_await asio::async_write(gateway, asio::buffer(std::string("pong")), asio::use_awaitable);
        gateway.shutdown(tcp::socket::shutdown_send);
        at_tool = co_await readToEnd(tool);
      },
      asio::detached);
  io.run_for(10s);

  EXPECT_EQ(at_gateway, "ping");
  EXPECT_EQ(at_tool, "pong");
  EXPECT_TRUE(relay_done);
}

TEST(Relay, ADownloadThatEndsFirstLeavesTheUploadRunningUntilItEnds) {
  asio::io_context io;
  // Plain references: structured bindings cannot be captured by clang 14's lambdas.
  auto tool_pair = connectedPair(io);
  auto gateway_pair = connectedPair(io);
  tcp::socket& tool = tool_pair.first;
  tcp::socket& local_end = tool_pair.second;
  tcp::socket& gateway_end = gateway_pair.first;
  tcp::socket& gateway = gateway_pair.second;
  LocalConnection local(local_end);
  LocalConnection gateway_side(gateway_end);

  std::string at_gateway, at_tool;
  bool relay_done = false;
  bool done_before_upload_ended = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await Relay(local, gateway_side);
        relay_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(gateway, asio::buffer(std::string("banner")), asio::use_awaitable);
        gateway.shutdown(tcp::socket::shutdown_send);
        at_tool = co_await readToEnd(tool);
        done_before_upload_ended = relay_done;
        // The upload goes on after the download is over.
        co_await asio::async_write(tool, asio::buffer(std::string("late request")), asio::use_awaitable);
        tool.shutdown(tcp::socket::shutdown_send);
        at_gateway = co_await readToEnd(gateway);
      },
      asio::detached);
  io.run_for(10s);

  EXPECT_EQ(at_tool, "banner");
  EXPECT_FALSE(done_before_upload_ended);
  EXPECT_EQ(at_gateway, "late request");
  EXPECT_TRUE(relay_done);
}

}  // namespace
}  // namespace brenvo::proxy
