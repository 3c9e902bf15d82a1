#pragma once
// Test support for the control server's tests: a Server on an ephemeral
// loopback port run by a thread of its own, and a raw-socket HTTP client.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "control_server/http.h"
#include "control_server/server.h"

namespace brenvo::control_server::test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// A Server for one test, serving `handler` on 127.0.0.1 at an ephemeral port.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerLimits limits = {}, PeerCheck same_user = {}) {
    tcp::acceptor acceptor(context_);
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
    server_ = std::make_unique<Server>(context_, std::move(acceptor), std::move(handler), limits, std::move(same_user));
    StartServing();
  }

  ~TestServer() {
    server_->Close();
    work_.reset();
    context_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  asio::io_context& context() { return context_; }

  /// What Serve completed with, waiting at most `timeout`; nullopt while it runs.
  std::optional<Error> ServeResult(std::chrono::milliseconds timeout) {
    if (served_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

  /// Builds a server over `acceptor`, which belongs to `context()`.
  static std::unique_ptr<TestServer> Over(std::function<tcp::acceptor(asio::io_context&)> make_acceptor,
                                          Handler handler) {
    return std::unique_ptr<TestServer>(new TestServer(std::move(make_acceptor), std::move(handler)));
  }

 private:
  TestServer(std::function<tcp::acceptor(asio::io_context&)> make_acceptor, Handler handler) {
    server_ = std::make_unique<Server>(context_, make_acceptor(context_), std::move(handler));
    StartServing();
  }

  void StartServing() {
    auto done = std::make_shared<std::promise<Error>>();
    served_ = done->get_future();
    asio::co_spawn(context_, server_->Serve(), [done](std::exception_ptr, Error err) { done->set_value(err); });
    thread_ = std::thread([this] { context_.run(); });
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::future<Error> served_;
  std::thread thread_;
};

/// A blocking HTTP client over one raw TCP connection; every wait is bounded.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(context_) {
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  }

  void Send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  /// The next answer, or nullopt when none arrives within `timeout` or the
  /// connection ends first. `head` reads an answer to HEAD (no body).
  std::optional<http::response<http::string_body>> Read(bool head = false,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    boost::system::error_code result = asio::error::timed_out;
    http::async_read(socket_, buffer_, parser, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    RunFor(timeout);
    if (result) return std::nullopt;
    return parser.release();
  }

  /// Sends `request` and reads its answer.
  std::optional<http::response<http::string_body>> RoundTrip(const std::string& request, bool head = false) {
    Send(request);
    return Read(head);
  }

  /// True when the server closes the connection within `timeout` without
  /// sending anything more.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    bool closed = false;
    std::array<char, 256> scratch;
    socket_.async_read_some(asio::buffer(scratch), [&](boost::system::error_code ec, std::size_t n) {
      // Cancelled at the end of the wait means still open.
      closed = ec && ec != asio::error::operation_aborted && n == 0 && buffer_.size() == 0;
    });
    RunFor(timeout);
    return closed;
  }

  /// How long until the server closes the connection, at most `timeout`.
  std::chrono::milliseconds TimeUntilClosed(std::chrono::milliseconds timeout) {
    auto start = std::chrono::steady_clock::now();
    if (!ClosedWithin(timeout)) return timeout;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

 private:
  // Runs the pending operation for at most `timeout`, then cancels it and
  // lets it finish, so no handler outlives the caller's frame.
  void RunFor(std::chrono::milliseconds timeout) {
    context_.restart();
    context_.run_for(timeout);
    if (!context_.stopped()) {
      socket_.cancel();
      context_.restart();
      context_.run();
    }
  }

  asio::io_context context_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

/// "<METHOD> <target> HTTP/1.1" with a loopback Host, extra header lines
/// (each ending in "\r\n") and an optional body with its Content-Length.
inline std::string Request11(const std::string& method, const std::string& target, const std::string& headers = "",
                             const std::string& body = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

}  // namespace brenvo::control_server::test_support
