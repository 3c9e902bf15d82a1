/*
 * Runs a real server on a loopback port for each test and talks to it with raw HTTP clients, so
 * that malformed, split or stalled requests can be sent byte by byte. The probe handler echoes
 * what reached it, which lets an answer's body prove how the server framed the request. After the
 * answer a test checks the connection's fate: keepsOpen needs one more request to succeed on the
 * same client, ClosedWithin needs the server to end it. The timing tests assert a window around a
 * limit, with slack for slow machines.
 */
#include "control_server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <stdexcept>

#include "control_server/http_test_support.h"
#include "control_server/request_target.h"
#include "control_server/respond.h"

#include "wine.h"

namespace brenvo::control_server {
namespace {

using namespace std::chrono_literals;
using test_support::RawClient;
using test_support::Request11;
using test_support::TestServer;
namespace asio = boost::asio;

// "/echo" tells what reached the handler: method, body length and the body's
// last byte; "/slow?ms=N" answers after N milliseconds; "/throw" throws.
asio::awaitable<Response> probe(Request& request) {
  // The dereference relies on the server having already refused targets that ParseRequestTarget
  // cannot parse, so probe must only run behind Server.
  RequestTarget target = *ParseRequestTarget(request.message.target());
  if (target.path == "/slow") {
    // substr(3) drops "ms=", so "ms=1500" gives 1500; a query of another shape makes the number
    // parsing throw or read wrongly.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(target.query.substr(3))));
    co_await timer.async_wait(asio::use_awaitable);
    co_return WriteText(200, "slow");
  }
  if (target.path == "/throw") throw std::runtime_error("handler failed");
  const std::string& body = request.message.body();
  std::string text = std::string(request.message.method_string()) + " " + std::to_string(body.size());
  if (!body.empty()) text += std::string(" ") + body.back();
  co_return WriteText(200, text);
}

// Proves that a connection survived by using it, so call it only when no earlier answer is still
// unread on this client.
bool keepsOpen(RawClient& client) {
  auto answer = client.RoundTrip(Request11("GET", "/echo"));
  return answer && answer->body() == "GET 0";
}

TEST(Server, KeepAliveAndPipelining) {
  TestServer server(probe);
  RawClient client(server.port());
  for (int i = 0; i < 2; ++i) {
    auto answer = client.RoundTrip(Request11("GET", "/echo"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "GET 0");
    EXPECT_TRUE(answer->keep_alive());
    EXPECT_FALSE((*answer)[http::field::date].empty());
  }
  // Both requests leave in one send, so the DELETE may already sit in the server's read buffer
  // when the POST is done. The server must then start on it without waiting for new bytes, and
  // without counting them as part of the two-byte POST body.
  client.Send(Request11("POST", "/echo", "", "xy") + Request11("DELETE", "/echo"));
  auto first = client.Read();
  auto second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body(), "POST 2 y");
  EXPECT_EQ(second->body(), "DELETE 0");
}

TEST(Server, ConnectionPersistenceFollowsTheVersion) {
  TestServer server(probe);
  {
    RawClient client(server.port());
    auto answer = client.RoundTrip("GET /echo HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->version(), 10u);
    // The server stops sending after its last answer and then drains the client for at most one
    // second, so three seconds leave ample room.
    EXPECT_TRUE(client.ClosedWithin(3s));
  }
  {
    RawClient client(server.port());
    // HTTP/1.0 closes by default, so the client has to ask for persistence and the answer has to
    // confirm it in its own Connection header.
    auto answer = client.RoundTrip("GET /echo HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)[http::field::connection], "keep-alive");
    EXPECT_TRUE(keepsOpen(client));
  }
  {
    RawClient client(server.port());
    auto answer = client.RoundTrip(Request11("GET", "/echo", "Connection: close\r\n"));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->keep_alive());
    EXPECT_TRUE(client.ClosedWithin(3s));
  }
}

// A chunked POST of "abc" whose trailer holds `trailer` (header lines).
std::string chunkedPost(const std::string& trailer) {
  // The final CRLF is the empty line that ends the trailer, so `trailer` must be empty or consist
  // of whole lines, each with its own CRLF.
  return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailer +
         "\r\n";
}

// Every field is short, so only their sum can break a limit: 20000 of them make 228890 bytes, far
// above the server's 65536-byte read buffer.
std::string manyFields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-" + std::to_string(i) + ": 1\r\n";
  return fields;
}

TEST(Server, RefusesInvalidHTTPAndCloses) {
  struct Case {
    std::string name, request;
    unsigned status;
  };
  // Only a header over the limit earns 431: 70000 bytes of value exceed 65536. An oversized
  // trailer fails while the body is being read, and that parser error maps to the general 400.
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n", 400},
      {"broken escape in the path", "GET /v1/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"relative target", "GET echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"broken chunk", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"HTTP/2.0", "GET /echo HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"HTTP/1.2", "GET /echo HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"huge header", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      // A trailer is bounded like the header; a field this long once ended
      // the process from inside the parser.
      {"huge trailer value", chunkedPost("X-Big: " + std::string(65536, 'a') + "\r\n"), 400},
      {"huge trailer name", chunkedPost(std::string(65536, 'a') + ": 1\r\n"), 400},
      {"many trailer fields", chunkedPost(manyFields(20000)), 400},
  };
  TestServer server(probe);
  for (const Case& c : cases) {
    // A new client for each case, because the server closes the connection after every refusal.
    RawClient client(server.port());
    auto answer = client.RoundTrip(c.request);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->result_int(), c.status) << c.name;
    EXPECT_EQ((*answer)[http::field::content_type], "text/plain; charset=utf-8") << c.name;
    EXPECT_FALSE(answer->keep_alive()) << c.name;
    EXPECT_TRUE(client.ClosedWithin(3s)) << c.name;
  }
}

// A body whose byte 8192 is 'b' and any later bytes 'c': the handler reports
// 'b' as the last byte only when it got exactly the first 8192.
std::string bodyOf(std::size_t size) {
  // With 8193 bytes this yields 8191 times 'a', then 'b', then one 'c'. Sizes below 8192 hold only
  // 'a'.
  std::string body(size, 'c');
  std::fill_n(body.begin(), std::min<std::size_t>(size, 8191), 'a');
  if (size >= 8192) body[8191] = 'b';
  return body;
}

// Splits at 5000 bytes so that the body limit falls inside the second chunk: 8192 bytes become
// chunks of 1388 and c78 (hexadecimal). An empty body yields just the closing zero chunk.
std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 5000) {
    std::string part = body.substr(at, 5000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(Server, BodyIsCappedAndOverlongRequestsCloseAfterTheAnswer) {
  struct Case {
    std::string name, request;
    std::string seen;
    bool kept_open;
  };
  // `post` ends after the Host line without the empty line, so each case that uses it must
  // complete the header itself.
  const std::string post = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
  // The 8192 and 8193 cases pin the limit from both sides. A Content-Length over the limit is
  // known from the header, while a chunked body shows its excess only when the server reads byte
  // 8193.
  const std::vector<Case> cases = {
      {"length 8192", Request11("POST", "/echo", "", bodyOf(8192)), "POST 8192 b", true},
      {"length 8193", Request11("POST", "/echo", "", bodyOf(8193)), "POST 8192 b", false},
      {"length 20000", Request11("POST", "/echo", "", bodyOf(20000)), "POST 8192 b", false},
      {"chunked 8192", post + te + chunked(bodyOf(8192)), "POST 8192 b", true},
      {"chunked 8193", post + te + chunked(bodyOf(8193)), "POST 8192 b", false},
      {"chunked with a trailer", chunkedPost("X-Checksum: 1\r\nX-Other: 2\r\n"), "POST 3 c", true},
      // The client waits for the answer before sending the rest: the server
      // must not wait for bytes it will never read.
      {"length 100000, only 8192 sent", post + "Content-Length: 100000\r\n\r\n" + bodyOf(8192), "POST 8192 b", false},
  };
  TestServer server(probe);
  for (const Case& c : cases) {
    RawClient client(server.port());
    auto answer = client.RoundTrip(c.request);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->body(), c.seen) << c.name;
    EXPECT_EQ(answer->keep_alive(), c.kept_open) << c.name;
    if (c.kept_open) {
      EXPECT_TRUE(keepsOpen(client)) << c.name;
    } else {
      EXPECT_TRUE(client.ClosedWithin(3s)) << c.name;
    }
  }
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  TestServer server(probe);
  RawClient client(server.port());
  client.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The body is held back until the interim answer arrives; a server that omitted it would sit
  // waiting for those three bytes.
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100u);
  client.Send("abc");
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "POST 3 c");
}

TEST(Server, StalledHeaderIsCutOffWhileOthersAreServed) {
  TestServer server(probe);
  auto start = std::chrono::steady_clock::now();
  RawClient stalled(server.port());
  // The header breaks off inside a field name, so the server can neither parse nor refuse it and
  // only the time limit ends the wait.
  stalled.Send("GET /echo HTTP/1.1\r\nHo");

  RawClient other(server.port());
  auto answer = other.RoundTrip(Request11("GET", "/echo"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "GET 0");
  // Two seconds is well under the five-second default header limit, so the second client cannot
  // have been served merely because the stalled one was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  ASSERT_TRUE(stalled.ClosedWithin(10s));
  auto cut_after = std::chrono::steady_clock::now() - start;
  EXPECT_GE(cut_after, 4500ms);
  EXPECT_LT(cut_after, 8s);
}

TEST(Server, TimeLimitsCloseStalledConnections) {
  ServerLimits limits{.read_header = 500ms, .read = 800ms, .write = 800ms, .idle = 3s};
  TestServer server(probe, limits);

  {  // a body that never completes
    RawClient client(server.port());
    client.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabcde");
    auto waited = client.TimeUntilClosed(5s);
    // The lower bound lies above the 500 ms header limit, which shows that the 800 ms limit for
    // the whole request applied once the header was complete.
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 3s);
  }
  {  // a handler slower than the write limit: no answer, just the close
    RawClient client(server.port());
    client.Send(Request11("GET", "/slow?ms=1500"));
    // The handler finishes after 1500 ms, past the 800 ms write limit that began at the end of the
    // header, so the server drops its answer. Waiting four seconds covers that moment.
    EXPECT_FALSE(client.Read(false, 4s));
  }
  {  // the header limit counts from the first byte of the next request
    RawClient client(server.port());
    ASSERT_TRUE(keepsOpen(client));
    // One second is longer than the header limit but shorter than the idle limit. Were the header
    // limit counted from the previous answer, the connection would already be gone.
    std::this_thread::sleep_for(1s);
    client.Send("GET /echo HTTP/1.1\r\n");
    auto waited = client.TimeUntilClosed(5s);
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 1500ms);
  }
}

TEST(Server, IdleConnectionIsClosedAfterTheIdleLimit) {
  // The other limits keep their defaults of five seconds or more, so a close within three seconds
  // can only come from the idle limit.
  ServerLimits limits{.idle = 400ms};
  TestServer server(probe, limits);
  RawClient client(server.port());
  ASSERT_TRUE(keepsOpen(client));
  auto waited = client.TimeUntilClosed(5s);
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
}

TEST(Server, ThrowingHandlerGets500AndTheServerGoesOn) {
  TestServer server(probe);
  RawClient client(server.port());
  auto answer = client.RoundTrip(Request11("GET", "/throw"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 500u);
  EXPECT_TRUE(client.ClosedWithin(3s));
  // A second connection shows that the exception ended neither the accept loop nor the context's
  // thread.
  RawClient next(server.port());
  EXPECT_TRUE(keepsOpen(next));
}

TEST(Server, CloseEndsListenerAndEveryConnectionAtOnce) {
  TestServer server(probe);
  // The three clients cover the states a connection can be in when Close comes: idle after an
  // answer, connected without having sent anything, and waiting for a running handler.
  RawClient used(server.port());
  ASSERT_TRUE(keepsOpen(used));
  RawClient fresh(server.port());
  RawClient busy(server.port());
  busy.Send(Request11("GET", "/slow?ms=30000"));
  std::this_thread::sleep_for(100ms);  // let the server take the slow request

  auto start = std::chrono::steady_clock::now();
  server.server().Close();
  // Close waits only until the sockets are closed on the context, not for the handler, which still
  // has about 30 seconds to go.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  EXPECT_TRUE(used.ClosedWithin(2s));
  EXPECT_TRUE(fresh.ClosedWithin(2s));
  EXPECT_TRUE(busy.ClosedWithin(2s));
  // The outer optional tells whether Serve completed in time; the Error inside must be empty,
  // since a requested close is no failure.
  std::optional<Error> served = server.ServeResult(2s);
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served) << served->message();
  EXPECT_THROW(RawClient late(server.port()), boost::system::system_error);
  server.server().Close();  // a second close is harmless
}

TEST(Server, ServeReportsAFailingListener) {
  if (testsupport::RunningUnderWine()) {
    GTEST_SKIP() << "Wine leaves AcceptEx on a socket that is not listening pending for ever, where Windows fails "
                    "it at once with WSAEINVAL";
  }
  // A socket that is bound but not listening cannot accept.
  auto server = TestServer::Over(
      [](asio::io_context& context) {
        asio::ip::tcp::acceptor acceptor(context);
        acceptor.open(asio::ip::tcp::v4());
        // Port 0 lets the system pick a free port; listen is left out on purpose, so the first
        // accept fails with a lasting error instead of one that is retried.
        acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        return acceptor;
      },
      probe);
  std::optional<Error> served = server->ServeResult(2s);
  ASSERT_TRUE(served);
  ASSERT_TRUE(*served);
  // rfind with position 0 tests for a prefix; the reason after it depends on the system and is
  // left unchecked.
  EXPECT_EQ(served->message().rfind("accept: ", 0), 0u) << served->message();
}

}  // namespace
}  // namespace brenvo::control_server
