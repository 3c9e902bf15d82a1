#include "proxy/proxy_dial.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <future>
#include <thread>

#include "base/text.h"
#include "proxy/dial.h"

namespace brenvo::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A proxy on a loopback port that serves one connection with a script run on
// a thread of its own, with blocking reads and writes.
class ScriptedProxy {
 public:
  using Script = std::function<void(tcp::socket&)>;

  explicit ScriptedProxy(Script script) : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      try {
        script(socket);
      } catch (const std::exception&) {
        // The client went away: what it saw is the test's to check.
      }
      released_.get_future().wait_for(10s);
    });
  }
  ~ScriptedProxy() {
    released_.set_value();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }

  std::uint16_t Port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::promise<void> released_;  // the connection stays open until the test is done with it
  std::thread thread_;
};

std::string readExactly(tcp::socket& socket, std::size_t n) {
  std::string bytes(n, '\0');
  asio::read(socket, asio::buffer(bytes));
  return bytes;
}

std::string readHead(tcp::socket& socket) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) head += readExactly(socket, 1);
  return head;
}

void send(tcp::socket& socket, std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }

OutboundProxy proxyAt(const std::string& url, std::uint16_t port) {
  OutboundProxy proxy = *ParseProxyUrl(url);
  proxy.port = port;
  return proxy;
}

DialFunc plainDial() {
  return [](asio::any_io_executor executor, std::string address, Clock::time_point deadline) {
    return DialTcp(std::move(executor), std::move(address), deadline, 10s);
  };
}

// Dials through `proxy` and, when that works, reads what the proxy sends next
// on the connection: the first bytes "from the gateway".
struct Dialled {
  Error error;
  std::string first_bytes;
};

Dialled dialThrough(const OutboundProxy& proxy, const std::string& hostname, std::chrono::milliseconds limit = 10s,
                    std::size_t expect_bytes = 0) {
  asio::io_context io;
  Dialled result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Result<tcp::socket> socket =
            co_await DialThroughProxy(io.get_executor(), proxy, hostname, 443, Clock::now() + limit, plainDial());
        if (!socket) {
          result.error = socket.error();
          co_return;
        }
        if (expect_bytes == 0) co_return;
        // The tool speaks first, as TLS does: the gateway answers "ping".
        co_await asio::async_write(*socket, asio::buffer(std::string_view("ping")),
                                   asio::as_tuple(asio::use_awaitable));
        std::string bytes(expect_bytes, '\0');
        auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        result.first_bytes = bytes.substr(0, n);
      },
      asio::detached);
  io.run();
  return result;
}

const std::string kHost = "abcdefghijklmnopqrstuvwx.tcp.brenvo.io";

TEST(HttpConnect, AsksForTheHostAndPortWithBasicAuthorization) {
  std::promise<std::string> request;
  ScriptedProxy proxy([&](tcp::socket& s) {
    request.set_value(readHead(s));
    send(s, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
    if (readExactly(s, 4) == "ping") send(s, "gateway");
  });
  // "user:p@ss word" as the URL spells it.
  Dialled got = dialThrough(proxyAt("http://user:p%40ss%20word@127.0.0.1", proxy.Port()), kHost, 10s, 7);
  EXPECT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.first_bytes, "gateway");
  EXPECT_EQ(request.get_future().get(), "CONNECT " + kHost + ":443 HTTP/1.1\r\nHost: " + kHost +
                                            ":443\r\nProxy-Authorization: Basic dXNlcjpwQHNzIHdvcmQ=\r\n\r\n");
}

TEST(HttpConnect, WithoutUserInfoSendsNoAuthorization) {
  std::promise<std::string> request;
  ScriptedProxy proxy([&](tcp::socket& s) {
    request.set_value(readHead(s));
    send(s, "HTTP/1.0 200 OK\r\n\r\n");
  });
  Dialled got = dialThrough(proxyAt("http://127.0.0.1", proxy.Port()), kHost);
  EXPECT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(request.get_future().get(), "CONNECT " + kHost + ":443 HTTP/1.1\r\nHost: " + kHost + ":443\r\n\r\n");
}

struct AnswerCase {
  std::string name;
  std::string answer;  // then the proxy closes
  std::string error;
};

TEST(HttpConnect, ReportsTheProxysRefusalAndBrokenAnswers) {
  const std::vector<AnswerCase> cases = {
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "403 Forbidden"},
      {"authentication", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n<html>",
       "407 Proxy Authentication Required"},
      {"no reason", "HTTP/1.1 502\r\n\r\n", "502"},
      {"control characters in the reason", "HTTP/1.1 403 \x1b[31mred\r\n\r\n", "403 \\x1b[31mred"},
      {"an informational answer is no tunnel", "HTTP/1.1 100 Continue\r\n\r\n", "100 Continue"},
      {"closed without an answer", "", "the proxy closed the connection"},
      {"closed in the middle", "HTTP/1.1 200 OK\r\n", "the proxy closed the connection in the middle of its answer"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "the proxy's answer is not HTTP: \"SSH-2.0-OpenSSH\""},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\n\r\nextra", "the proxy sent data before the gateway could answer"},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), "the proxy's answer is too long"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy([&](tcp::socket& s) {
      readHead(s);
      send(s, c.answer);
      s.close();
    });
    Dialled got = dialThrough(proxyAt("http://127.0.0.1", proxy.Port()), kHost);
    EXPECT_EQ(got.error.message(), c.error);
  }
}

TEST(Socks5, SocksHSendsTheNameAndAuthenticatesWhenAsked) {
  std::promise<std::vector<std::string>> seen;
  ScriptedProxy proxy([&](tcp::socket& s) {
    std::vector<std::string> messages;
    messages.push_back(readExactly(s, 4));  // version, two methods: none, user/password
    send(s, std::string("\x05\x02", 2));
    messages.push_back(readExactly(s, 2 + 4 + 1 + 6));
    send(s, std::string("\x01\x00", 2));
    messages.push_back(readExactly(s, 4 + 1 + kHost.size() + 2));
    // Bound to a name: the reply is read to its very end.
    send(s, std::string("\x05\x00\x00\x03\x04host\x01\xbb", 11));
    seen.set_value(messages);
    if (readExactly(s, 4) == "ping") send(s, "gateway");
  });
  Dialled got = dialThrough(proxyAt("socks5h://user:secret@127.0.0.1", proxy.Port()), kHost, 10s, 7);
  EXPECT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.first_bytes, "gateway");
  const std::vector<std::string> messages = seen.get_future().get();
  EXPECT_EQ(messages[0], std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(messages[1], std::string("\x01\x04user\x06secret", 13));
  EXPECT_EQ(messages[2], std::string("\x05\x01\x00\x03", 4) + static_cast<char>(kHost.size()) + kHost + "\x01\xbb");
}

TEST(Socks5, SocksResolvesTheNameItselfAndSendsTheAddress) {
  std::promise<std::string> request;
  ScriptedProxy proxy([&](tcp::socket& s) {
    readExactly(s, 3);  // version, one method: none
    send(s, std::string("\x05\x00", 2));
    request.set_value(readExactly(s, 10));
    send(s, std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + "\x01\xbb");
    if (readExactly(s, 4) == "ping") send(s, "gateway");
  });
  // A numeric host resolves to itself without any resolver configuration.
  Dialled got = dialThrough(proxyAt("socks5://127.0.0.1", proxy.Port()), "127.0.0.1", 10s, 7);
  EXPECT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.first_bytes, "gateway");
  EXPECT_EQ(request.get_future().get(), std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10));
}

TEST(Socks5, ReportsRefusals) {
  const std::vector<AnswerCase> cases = {
      {"wrong password", std::string("\x05\x02\x01\x01", 4), "the proxy refused the user name and password"},
      {"no acceptable method", std::string("\x05\xff", 2),
       "the proxy accepts none of the offered authentication methods"},
      {"connection refused", std::string("\x05\x00\x05\x05\x00\x01", 6), "connection refused (SOCKS5 reply 5)"},
      {"ruleset", std::string("\x05\x00\x05\x02\x00\x01", 6), "connection not allowed by ruleset (SOCKS5 reply 2)"},
      {"unknown reply", std::string("\x05\x00\x05\x63\x00\x01", 6), "unknown failure (SOCKS5 reply 99)"},
      {"not SOCKS5", "HTTP/1.1 400 Bad Request\r\n\r\n", "the proxy does not speak SOCKS5"},
      {"closed", "", "the proxy closed the connection"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every answer at once: the client reads only what it asks for. The
    // proxy that closes has read all the client sent, so that its close is
    // an end of stream and not a reset.
    ScriptedProxy proxy([&](tcp::socket& s) {
      if (c.answer.empty()) {
        readExactly(s, 4);
        s.close();
      }
      send(s, c.answer);
    });
    Dialled got = dialThrough(proxyAt("socks5h://user:secret@127.0.0.1", proxy.Port()), kHost);
    EXPECT_EQ(got.error.message(), c.error);
  }
}

TEST(Socks5, WithoutCredentialsAProxyThatWantsThemSaysSo) {
  ScriptedProxy proxy([&](tcp::socket& s) {
    readExactly(s, 3);
    send(s, std::string("\x05\xff", 2));
  });
  Dialled got = dialThrough(proxyAt("socks5h://127.0.0.1", proxy.Port()), kHost);
  EXPECT_EQ(got.error.message(), "the proxy asks for a user name and password");
}

// The dial limit covers the proxy's answer: a proxy that accepts and says
// nothing is given up at the deadline.
TEST(DialThroughProxy, AProxyThatNeverAnswersIsGivenUpAtTheDeadline) {
  for (const std::string scheme : {"http", "socks5h"}) {
    SCOPED_TRACE(scheme);
    ScriptedProxy proxy([](tcp::socket&) {});
    const auto started = Clock::now();
    Dialled got = dialThrough(proxyAt(scheme + "://127.0.0.1", proxy.Port()), kHost, 300ms);
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(got.error.message(), "no answer from the proxy in time");
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 5s);
  }
}

TEST(DialThroughProxy, AProxyThatIsNotThereIsReportedAsTheSystemSaysIt) {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t closed_port = probe.local_endpoint().port();
  probe.close();
  Dialled got = dialThrough(proxyAt("http://127.0.0.1", closed_port), kHost);
  EXPECT_EQ(got.error.message(), LowerFirst(make_error_code(asio::error::connection_refused).message()));
}

}  // namespace
}  // namespace brenvo::proxy
