/*
 * Tests the client over real loopback connections. TestServer handles one connection at a time on
 * its own thread: it reads a request, records it, and then ends the connection in the way its Then
 * value says, with raw bytes from the responder where an answer is due. The cases pin down which
 * failures count as a missing daemon and which keep their own message, what the requests look like
 * on the wire, and how path segments are escaped. The server's destructor joins the thread, so
 * whatever a responder refers to must be declared before the server.
 */
#include "control/client.h"

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "wine.h"

namespace brenvo::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What the test server does after it has read a whole request.
enum class Then {
  kAnswer,  // write the responder's bytes, then close
  kClose,   // close in order without answering
  kReset,   // abort the connection (RST)
  kAnswerThenReset,  // write the responder's bytes, then abort the connection
  kHang,    // keep the connection open and silent until the server stops
};

// A loopback HTTP server with scripted answers, on a thread of its own. It
// records every request as raw text (head and body).
class TestServer {
 public:
  using Responder = std::function<std::string(const std::string& head, const std::string& body)>;

  // The socket listens before the constructor returns, so a client may connect at once; the system
  // queues the connection until serve accepts it. The thread starts last, when the acceptor and
  // the port are ready.
  TestServer(Then then, Responder respond = {}) : then_(then), respond_(std::move(respond)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    // The flag must be set before the connection below. In the other order serve could wake, find
    // the flag still false and go back to accept, and join would wait forever.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);  // unblocks accept
    thread_.join();
  }

  std::int64_t port() const { return port_; }

  std::vector<std::string> requests() {
    // serve appends from its own thread. The caller gets a copy made under the lock and can walk
    // it while the server goes on.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    std::vector<tcp::socket> held;  // hung connections stay open until the end
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The destructor's own connection ends here, so it is neither read nor recorded.
      if (ec || stopping_) break;
      std::string head, body;
      // A connection that breaks off within its request is dropped without a record; the socket
      // closes as it goes out of scope.
      if (!readRequest(socket, head, body)) continue;
      {
        // Recording comes before the answer, so once a client call has returned with its reply,
        // its request is in the list.
        std::lock_guard lock(mu_);
        requests_.push_back(head + body);
      }
      switch (then_) {
        case Then::kAnswer:
          asio::write(socket, asio::buffer(respond_(head, body)), ec);
          // Closes the sending side only. The client sees the end of the stream, which is what
          // cuts an answer short when the bytes promise more than they hold, while this side can
          // still read.
          socket.shutdown(tcp::socket::shutdown_send, ec);
          drain(socket);
          break;
        case Then::kClose:
          socket.shutdown(tcp::socket::shutdown_send, ec);
          drain(socket);
          break;
        case Then::kAnswerThenReset:
          asio::write(socket, asio::buffer(respond_(head, body)), ec);
          // Let the bytes leave before the reset discards what is unsent.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          [[fallthrough]];
        case Then::kReset:
          // Lingering with a zero timeout makes close abort the connection with a reset instead of
          // ending it in order.
          socket.set_option(asio::socket_base::linger(true, 0), ec);
          socket.close(ec);
          break;
        case Then::kHang:
          // Moved out of this iteration, whose end would close the socket and give the client an
          // end of stream instead of silence.
          held.push_back(std::move(socket));
          break;
      }
    }
  }

  // Reads until the peer closes, so that closing never turns into a reset.
  static void drain(tcp::socket& socket) {
    char buffer[256];
    // The peer's close shows up as an error code too, and that ends the loop.
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(buffer), ec);
  }

  static bool readRequest(tcp::socket& socket, std::string& head, std::string& body) {
    boost::system::error_code ec;
    std::string data;
    // read_until may take in more than it looks for. The returned count runs through the blank
    // line, so whatever follows it in data is already the start of the body.
    const std::size_t end = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", ec);
    if (ec) return false;
    head = data.substr(0, end);
    body = data.substr(end);
    std::size_t length = 0;
    const std::size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
    // digits. Without the header the length stays 0, and no body is awaited.
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    if (body.size() < length) {
      // Only the missing part is awaited: with 50 bytes announced and 20 in hand, this reads 30
      // more. Asking for more would block, since the client keeps its side open while it waits for
      // the answer.
      std::string rest(length - body.size(), '\0');
      asio::read(socket, asio::buffer(rest), ec);
      body += rest;
    }
    return !ec;
  }

  // The order of these two members matters: the acceptor is constructed from io_ and must be
  // destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  Then then_;
  Responder respond_;
  // Written by the thread that destroys the server and read by serve, hence atomic.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The length is computed from the body, so the client can tell that the answer is complete without
// waiting for the connection to close.
std::string answer(std::string_view status_line, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status_line,
                     body.size(), body);
}

TestServer::Responder always(std::string_view status_line, std::string_view body) {
  // The text is built once and stored in the closure, because the views passed in may be gone by
  // the time the server calls it.
  return [text = answer(status_line, body)](const std::string&, const std::string&) { return text; };
}

// Every operation once, reduced to its error.
std::vector<std::pair<std::string, brenvo::Error>> everyOperation(const Client& client) {
  // The elements of a braced list are evaluated from left to right, so the requests go out in this
  // order, each on a new connection.
  return {
      {"Status", client.Status().error()},
      {"Add", client.Add(AddRequest{"h.example", "", 0}).error()},
      {"List", client.List().error()},
      {"Remove", client.Remove("h").error()},
  };
}

std::int64_t unusedPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();  // closed again when probe goes
}

TEST(ClientTest, NothingListeningMeansNoDaemon) {
  const Client client = NewClient(unusedPort());
  for (const auto& [op, err] : everyOperation(client)) {
    EXPECT_TRUE(Is(err, ErrNoDaemon)) << op << ": " << err.message();
    EXPECT_EQ(err.message(), "no brenvo-proxy daemon is running") << op;
  }
  // These two ports never reach a socket: exchange answers for them itself, with the same error as
  // a refused connection.
  EXPECT_TRUE(Is(NewClient(0).Status().error(), ErrNoDaemon));
  EXPECT_TRUE(Is(NewClient(70000).Status().error(), ErrNoDaemon));
}

TEST(ClientTest, StatusAcceptsOnlyOurService) {
  struct Case {
    std::string name;
    std::string status_line;
    std::string body;
    std::string want_error;  // "" success, "*" ErrNoDaemon
  };
  // Two rows take the expected text from Decode itself, so the decoder's wording is not repeated
  // here. The wrong-type row decodes a shorter document than the server sends, so it holds only
  // while the message does not depend on what stands before the faulty key.
  const Case cases[] = {
      {"our daemon, other version", "200 OK", R"({"service":"brenvo-proxy","version":"v9.9.9","pid":1})", ""},
      {"no service key", "200 OK", R"({"version":"v2.0.0","pid":1})", "*"},
      {"service differs in case", "200 OK", R"({"service":"Brenvo-Proxy"})", "*"},
      {"not JSON", "200 OK", "<html>hello</html>", Decode<control::Status>("<html>").error().message()},
      {"wrong type", "200 OK", R"({"service":"brenvo-proxy","pid":"1"})",
       Decode<control::Status>(R"({"pid":"1"})").error().message()},
      {"foreign 404 page", "404 Not Found", "404 page not found\n", "daemon returned 404 Not Found"},
      {"own reason phrase", "503 Busy Now", "", "daemon returned 503 Busy Now"},
      {"error body", "500 Internal Server Error", R"({"error":"boom"})", "boom"},
      {"empty error body", "500 Internal Server Error", R"({"error":""})",
       "daemon returned 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // Each case gets a server of its own, since the answer is fixed when the server is
    // constructed.
    TestServer server(Then::kAnswer, always(c.status_line, c.body));
    auto status = NewClient(server.port()).Status();
    if (c.want_error.empty()) {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
      EXPECT_EQ(status->Version, "v9.9.9");
    } else if (c.want_error == "*") {
      EXPECT_TRUE(status.error().Same(ErrNoDaemon)) << c.name << ": " << status.error().message();
    } else {
      EXPECT_EQ(status.error().message(), c.want_error) << c.name;
      EXPECT_FALSE(Is(status.error(), ErrNoDaemon)) << c.name;
    }
  }
}

TEST(ClientTest, RefusalsComeBackWithTheDaemonsMessageRestored) {
  // Once C++ has read the literal, the body still holds JSON escapes for the quotes, the angle
  // brackets and the ampersand, and a line feed follows the value. The client must hand back the
  // plain characters.
  TestServer server(Then::kAnswer,
                    always("400 Bad Request", "{\"error\":\"\\\"x\\\" is not \\u003cid\\u003e.tcp \\u0026 co\"}\n"));
  auto added = NewClient(server.port()).Add(AddRequest{"x", "", 0});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "\"x\" is not <id>.tcp & co");
}

TEST(ClientTest, SendsTheProtocolsRequests) {
  const Target target{"h.example", "n", 13370, "127.0.0.1:13370"};
  // Runs on the server's thread. The order of the tests matters: the last return serves the
  // remaining DELETE requests, so the one with an empty selector, recognised by the space right
  // after the slash, has to be caught before it. The line feed added to the encoded answers checks
  // that the client tolerates one after the value.
  TestServer server(Then::kAnswer, [&](const std::string& head, const std::string&) {
    if (head.starts_with("GET /v1/status ")) return answer("200 OK", R"({"service":"brenvo-proxy"})");
    if (head.starts_with("GET /v1/targets ")) return answer("200 OK", Encode(ListResponse{{target, target}}) + "\n");
    if (head.starts_with("POST ")) return answer("200 OK", Encode(AddResponse{target, true, false, 0}) + "\n");
    if (head.starts_with("DELETE /v1/targets/ ")) return answer("404 Not Found", "404 page not found\n");
    return answer("200 OK", Encode(RemoveResponse{target}) + "\n");
  });
  const Client client = NewClient(server.port());
  EXPECT_EQ(client.Port(), server.port());

  ASSERT_TRUE(client.Status().ok());
  auto listed = client.List();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<Target>{target, target}));
  auto added = client.Add(AddRequest{"h.example", "n", 13380});
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(*added, (AddResponse{target, true, false, 0}));
  // One selector that needs no escaping, one with a space and one with a slash; the paths expected
  // for them stand in the list below.
  for (const char* selector : {"13370", "a b", "a/b"}) {
    auto removed = client.Remove(selector);
    ASSERT_TRUE(removed.ok()) << selector << ": " << removed.error().message();
    EXPECT_EQ(*removed, target);
  }
  EXPECT_EQ(client.Remove("").error().message(), "daemon returned 404 Not Found");

  // The line breaks on both sides make the search match a complete header line and not a part of
  // another one.
  const std::string host = fmt::format("\r\nHost: 127.0.0.1:{}\r\n", server.port());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET /v1/status HTTP/1.1\r\n", ""},
      {"GET /v1/targets HTTP/1.1\r\n", ""},
      {"POST /v1/targets HTTP/1.1\r\n", R"({"hostname":"h.example","name":"n","port":13380})"},
      {"DELETE /v1/targets/13370 HTTP/1.1\r\n", ""},
      {"DELETE /v1/targets/a%20b HTTP/1.1\r\n", ""},
      {"DELETE /v1/targets/a%2Fb HTTP/1.1\r\n", ""},
      {"DELETE /v1/targets/ HTTP/1.1\r\n", ""},
  };
  const auto requests = server.requests();
  // Has to stop the test when it fails, because the loop below indexes requests by the size of
  // want.
  ASSERT_EQ(requests.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string& request = requests[i];
    const auto& [line, body] = want[i];
    EXPECT_TRUE(request.starts_with(line)) << request;
    EXPECT_NE(request.find(host), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
    // The body is the record alone: no line feed after it.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body) << request;
  }
}

// One way for a connection to fail before a complete header has arrived. no_daemon says whether
// the error must be ErrNoDaemon, and message_part has to occur in its text. raw_answer matters
// only where the server answers.
struct EarlyFailure {
  std::string name;
  Then then;
  std::string raw_answer;
  bool no_daemon;
  std::string message_part;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const EarlyFailure& c, std::ostream* out) { *out << c.name; }

class FailuresBeforeAnAnswer : public ::testing::TestWithParam<EarlyFailure> {};

TEST_P(FailuresBeforeAnAnswer, AreReportedAsWhatTheyAre) {
  const EarlyFailure& c = GetParam();
  if (c.then == Then::kReset && testsupport::RunningUnderWine()) {
    GTEST_SKIP() << "Wine turns a reset that arrives while no receive is pending into an orderly end of stream "
                    "(recv returns 0 where Windows fails with WSAECONNRESET)";
  }
  TestServer server(c.then, [&](const std::string&, const std::string&) { return c.raw_answer; });
  // The four operations share one server, which ends each connection in the same way, so the
  // verdict must not depend on the method or on whether a body was sent.
  for (const auto& [op, err] : everyOperation(NewClient(server.port()))) {
    ASSERT_TRUE(err) << op;
    EXPECT_EQ(Is(err, ErrNoDaemon), c.no_daemon) << op << ": " << err.message();
    EXPECT_NE(err.message().find(c.message_part), std::string::npos) << op << ": " << err.message();
  }
}

// GoogleTest builds the test names from the last argument, so the case names keep to letters,
// digits and underscores. A header cut short differs from an orderly close without an answer: some
// bytes have arrived, so Beast reports a broken message and not the plain end of the stream.
INSTANTIATE_TEST_SUITE_P(
    ClientTest, FailuresBeforeAnAnswer,
    ::testing::Values(EarlyFailure{"reset", Then::kReset, "", true, "no brenvo-proxy daemon is running"},
                      EarlyFailure{"orderly_close", Then::kClose, "", false, "closed without an answer"},
                      EarlyFailure{"not_HTTP", Then::kAnswer, "SSH-2.0-OpenSSH_9.2\r\n", false, "no valid HTTP answer"},
                      EarlyFailure{"header_cut_short", Then::kAnswer, "HTTP/1.1 200 OK\r\nContent-Len", false,
                                   "no valid HTTP answer"}),
    [](const ::testing::TestParamInfo<EarlyFailure>& info) { return info.param.name; });

// Once the status line and header have arrived there is an answer: a body
// that then breaks off is weighed by the status, never taken for a missing
// daemon.
TEST(ClientTest, BodyBrokenOffAfterTheHeader) {
  struct Case {
    std::string name;
    Then then;
    std::string status_line;
    std::string body;  // sent under a Content-Length of 100
    std::string want;  // "" Status succeeds; else a part of its error's message
  };
  // The bodies fall short of the announced 100 bytes: the first two rows send 10 and break off
  // inside the value. The third sends 26, which hold the complete value, so Status succeeds
  // although the read failed. In the last two rows the status alone makes the call fail, and the
  // text comes from the reason phrase or from the error that did arrive.
  const Case cases[] = {
      {"200 reset in the value", Then::kAnswerThenReset, "200 OK", R"({"service")", "reading the answer"},
      {"200 closed in the value", Then::kAnswer, "200 OK", R"({"service")", "reading the answer"},
      {"200 reset after the value", Then::kAnswerThenReset, "200 OK", R"({"service":"brenvo-proxy"})", ""},
      {"404 reset in a page", Then::kAnswerThenReset, "404 Not Found", "<html>", "daemon returned 404 Not Found"},
      {"400 reset after the error", Then::kAnswerThenReset, "400 Bad Request", R"({"error":"boom"})", "boom"},
  };
  for (const auto& c : cases) {
    const std::string raw =
        fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{}",
                    c.status_line, c.body);
    TestServer server(c.then, [&](const std::string&, const std::string&) { return raw; });
    auto status = NewClient(server.port()).Status();
    if (c.want.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message();
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_FALSE(Is(status.error(), ErrNoDaemon)) << c.name << ": " << status.error().message();
    EXPECT_NE(status.error().message().find(c.want), std::string::npos) << c.name << ": " << status.error().message();
  }
}

TEST(ClientTest, SilentServerTimesOut) {
  // This test lasts as long as the client's limit of ten seconds, which is a constant. The server
  // answers nothing and keeps the socket, so only the deadline can end the call.
  TestServer server(Then::kHang);
  auto status = NewClient(server.port()).Status();
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(Is(status.error(), ErrNoDaemon));
  EXPECT_EQ(status.error().message(), fmt::format("control request to 127.0.0.1:{} timed out after 10s", server.port()));
}

TEST(ClientTest, EscapePathSegment) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Escaping works on bytes and not on characters: the accented letter is two bytes in UTF-8 and
  // becomes two escapes. The last row passes its length because a string built from the bare
  // literal would end at the leading zero byte and be empty.
  const Case cases[] = {
      {"", ""},
      {"abc-XYZ_0.9~$&+:=@", "abc-XYZ_0.9~$&+:=@"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"100%", "100%25"},
      {"?#[]!'()*,;\"\\", "%3F%23%5B%5D%21%27%28%29%2A%2C%3B%22%5C"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brenvo::control
