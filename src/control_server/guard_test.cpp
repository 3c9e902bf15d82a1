/*
 * Checks the two string predicates by table, then runs the guard in front of a real router behind
 * a TCP server and sends it raw request bytes. The expected answer shows which layer replied: JSON
 * with 403 or 415 comes from the guard, plain text with 404 or 405 from the router, and a quoted
 * route name from a stub handler. Whether a connection counts as another user's is decided by a
 * lambda handed to the test server. The last test calls the answer builders directly, without a
 * server.
 */
#include "control_server/guard.h"

#include <gtest/gtest.h>

#include <atomic>

#include "control_server/http_test_support.h"
#include "control_server/respond.h"
#include "control_server/router.h"

namespace brenvo::control_server {
namespace {

using test_support::RawClient;
using test_support::TestServer;
using tcp = boost::asio::ip::tcp;

// Accepted and refused spellings sit close together to pin the exact limits. "[::ffff:7f00:1]"
// passes because 7f00 and 1 are the bytes 127.0 and 0.1. "0:0:0:0:0:0::1" writes seven groups and
// leaves one for "::", while one more zero makes eight and leaves none.
TEST(LoopbackHost, Table) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"localhost:51234", true},
      {"127.0.0.1:51234", true},
      {"127.0.0.2:51234", true},
      {"127.255.255.255", true},
      {"[::1]:51234", true},
      {"[::ffff:127.0.0.1]:51234", true},
      {"[::ffff:7f00:1]:1", true},
      {"[0:0:0:0:0:0:0:1]:1", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"localhost", true},
      {"localhost:", true},  // the port is not examined
      {"[::1]:", true},
      {"LOCALHOST:51234", false},
      {"Localhost", false},
      {"localhost.:1", false},
      {"[::1]", true},  // brackets without a port
      {"[::ffff:127.0.0.1]", true},
      {"[::2]", false},
      {"[::1]x", false},
      {"[::1]:1:2", false},
      {"[[::1]]:1", false},
      {"127.1:51234", false},
      {"127.0.0.01:1", false},  // no leading zeros
      {"127.0.0.256", false},
      {"127.0.0.1.", false},
      {"0177.0.0.1", false},
      {"0.0.0.0:51234", false},
      {"128.0.0.1", false},
      {"10.0.0.1:80", false},
      {"::", false},
      {"::2", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"::1%lo", false},  // no zone
      {"[::1%25lo]:1", false},
      {"1::1::1", false},
      {":::1", false},
      {"::1:", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"0:0:0:0:0:0:0:0:1", false},
      {"0:0:0:0:0:0::1", true},
      {"0:0:0:0:0:0:0::1", false},  // "::" stands for at least one group
      {"00000::1", false},
      {"example.com:80", false},
      {"127.0.0.1.example.com", false},
      {"", false},
      {":51234", false},
  };
  // EXPECT lets the remaining rows run after a failure, and the quotes keep an empty host visible
  // in the message.
  for (const Case& c : cases) EXPECT_EQ(loopbackHost(c.host), c.loopback) << '"' << c.host << '"';
}

// The row with a="x;y=\"z\"" shows that a semicolon or an escaped quote inside a quoted value does
// not end the parameter. "a=1; A=2" is refused because parameter names are compared without regard
// to case.
TEST(JSONContentType, Table) {
  struct Case {
    std::string value;
    bool json;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json;", true},
      {"application/json ; ", true},
      {"  application/json  ", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json; a=\"x;y=\\\"z\\\"\"; b=1", true},
      {"application/json;charset=utf-8;q=1", true},
      {"application/json; charset", false},  // parameter without "="
      {"application/json; charset=", false},
      {"application/json; =utf-8", false},
      {"application/json;;", false},
      {"application/json; a=1; A=2", false},  // the same parameter twice
      {"application/json; a=\"open", false},
      {"application/json; a=b c", false},
      {"text/json", false},
      {"application/json, text/plain", false},
      {"application/jsonx", false},
      {"application/json+x", false},
      {"application /json", false},
      {"application/", false},
      {"/json", false},
      {"application", false},
      {"application/json/x", false},
      {"", false},
      {";", false},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonContentType(c.value), c.json) << '"' << c.value << '"';
}

// The body is the name in quotes plus the line feed from writeJSON, so a test can tell which route
// ran. The coroutine reads `name` from the closure, not from a copy in its own frame, so the
// closure must outlive the awaitable; here the route table holds it.
Handler okStub(std::string name) {
  return [name](Request&) -> boost::asio::awaitable<Response> { co_return writeJSON(200, "\"" + name + "\""); };
}

// The local router may go out of scope because its copies share the route table. No route is
// registered for HEAD or PUT: HEAD falls to the GET routes, and PUT on a known path gives 405.
Handler guardedRoutes() {
  Router router;
  router.Handle("GET /v1/status", okStub("status"));
  router.Handle("GET /v1/targets", okStub("list"));
  router.Handle("POST /v1/targets", okStub("add"));
  router.Handle("DELETE /v1/targets/{selector}", okStub("remove"));
  return guard(router);
}

// Both texts are compared byte for byte, so they include the line feed that writeJSON appends.
constexpr const char* kForbidden = "{\"error\":\"requests must address the control port as 127.0.0.1 or localhost\"}\n";
constexpr const char* kUnsupported = "{\"error\":\"mutations require Content-Type: application/json\"}\n";

struct GuardCase {
  std::string name;
  std::string request;  // raw bytes up to and including the blank line
  unsigned status;
  std::string body;
  // Left empty, it demands an answer without an Allow value, since a missing field reads as an
  // empty string.
  std::string allow = {};
};

// Several rows break more than one rule, so the status proves the order of the checks. The first
// has a foreign host, no content type and an unknown path: it would give 415 or 404 if a later
// check ran first, and only 403 passes.
TEST(Guard, RefusesInOrderBeforeRouting) {
  // Ends its own header line, so a row adds one more "\r\n" for the blank line, or another header
  // after it.
  const std::string json = "Content-Type: application/json\r\n";
  const std::vector<GuardCase> cases = {
      {"foreign host beats a bad type and a missing path",
       "POST /nowhere HTTP/1.1\r\nHost: example.com\r\n\r\n", 403, kForbidden},
      {"foreign host on a GET", "GET /v1/status HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", 403, kForbidden},
      {"HTTP/1.0 without a Host header", "GET /v1/status HTTP/1.0\r\n\r\n", 403, kForbidden},
      {"absolute target names a foreign host", "GET http://example.com/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       403, kForbidden},
      {"absolute target wins over a foreign Host header",
       "GET http://localhost:1/v1/status HTTP/1.1\r\nHost: example.com\r\n\r\n", 200, "\"status\"\n"},
      {"GET with any type", "GET /v1/targets HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/html\r\n\r\n", 200,
       "\"list\"\n"},
      {"GET with no type", "GET /v1/targets HTTP/1.1\r\nHost: [::1]:5\r\n\r\n", 200, "\"list\"\n"},
      {"lower-case get is not GET", "get /v1/status HTTP/1.1\r\nHost: localhost\r\n\r\n", 415, kUnsupported},
      {"POST with JSON", "POST /v1/targets HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + json + "\r\n", 200, "\"add\"\n"},
      {"POST without a type", "POST /v1/targets HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 415, kUnsupported},
      {"only the first Content-Type counts (JSON first)",
       "POST /v1/targets HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Type: text/plain\r\n\r\n", 200,
       "\"add\"\n"},
      {"only the first Content-Type counts (JSON second)",
       "POST /v1/targets HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" + json + "\r\n", 415,
       kUnsupported},
      {"DELETE without a type", "DELETE /v1/targets/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 415, kUnsupported},
      {"OPTIONS without a type", "OPTIONS /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 415, kUnsupported},
      {"PUT with JSON reaches the router", "PUT /v1/targets HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "\r\n", 405,
       "Method Not Allowed\n", "GET, HEAD, POST"},
      {"PUT without JSON stops at the guard", "PUT /v1/targets HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 415,
       kUnsupported},
      {"POST to the status path", "POST /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "\r\n", 405,
       "Method Not Allowed\n", "GET, HEAD"},
      {"unknown path with JSON", "POST /v2 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "\r\n", 404,
       "404 page not found\n"},
  };
  TestServer server(guardedRoutes());
  for (const GuardCase& c : cases) {
    // Each row gets its own connection, because an HTTP/1.0 connection ends after its answer by
    // default and no row should depend on the one before.
    RawClient client(server.port());
    auto answer = client.RoundTrip(c.request);
    // Must be ASSERT, since the lines below dereference the answer.
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->result_int(), c.status) << c.name;
    EXPECT_EQ(answer->body(), c.body) << c.name;
    EXPECT_EQ((*answer)[http::field::allow], c.allow) << c.name;
    if (c.status == 403 || c.status == 415) {
      EXPECT_EQ((*answer)[http::field::content_type], "application/json") << c.name;
    }
  }
}

// The third request also has a foreign host and no content type, yet must get the message about
// the user, which puts that check first. Two rounds on each of three connections make six requests
// but only three owner lookups.
TEST(Guard, OtherUsersAreRefusedBeforeAnythingElse) {
  const std::string refused = "{\"error\":\"requests must come from the user that runs the daemon\"}\n";
  const std::vector<std::string> requests = {
      "GET /v1/targets HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "DELETE /v1/targets/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n",
      "POST /nowhere HTTP/1.1\r\nHost: example.com\r\n\r\n",
  };
  // Atomic because the server runs on a thread of its own while the test reads the count here.
  // Declared before the server, so it is destroyed after it and the captured reference stays
  // valid.
  std::atomic<int> checks{0};
  TestServer server(guardedRoutes(), {}, [&checks](const tcp::socket&) {
    ++checks;
    return false;
  });
  for (const std::string& request : requests) {
    RawClient client(server.port());
    for (int round = 0; round < 2; ++round) {  // kept alive: every request is refused
      auto answer = client.RoundTrip(request);
      ASSERT_TRUE(answer) << request;
      EXPECT_EQ(answer->result_int(), 403u) << request;
      EXPECT_EQ(answer->body(), refused) << request;
    }
  }
  // The owner is looked up once per connection.
  EXPECT_EQ(checks, 3);

  // The counterpart: the first request, unchanged, succeeds once the check returns true, so the
  // 403 above came from the check and not from the request.
  TestServer own(guardedRoutes(), {}, [](const tcp::socket&) { return true; });
  RawClient client(own.port());
  auto answer = client.RoundTrip(requests[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
}

// The router would serve HEAD through the GET route, but the guard exempts only the exact method
// "GET". Both requests share one connection, so stray body bytes after the first answer would
// spoil the reading of the second.
TEST(Guard, HeadNeedsTheJSONType) {
  TestServer server(guardedRoutes());
  RawClient client(server.port());
  // The head flag tells the parser to expect no body. Without it, the read would wait for the
  // bytes that Content-Length announces and end in a timeout.
  auto bare = client.RoundTrip("HEAD /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->result_int(), 415u);
  // A HEAD answer still announces the length of the body it leaves out.
  EXPECT_EQ((*bare)[http::field::content_length], std::to_string(std::string(kUnsupported).size()));

  auto typed = client.RoundTrip(
      "HEAD /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->result_int(), 200u);
  EXPECT_EQ((*typed)[http::field::content_type], "application/json");
  EXPECT_EQ((*typed)[http::field::content_length], "9");  // "\"status\"\n"
  EXPECT_EQ(typed->body(), "");
}

// Inputs go in without a line feed and must come out with exactly one.
TEST(WriteJSON, OneLineFeedAndEscapedError) {
  Response record = writeJSON(201, "{\"a\":1}");
  EXPECT_EQ(record.result_int(), 201u);
  EXPECT_EQ(record[http::field::content_type], "application/json");
  EXPECT_EQ(record.body(), "{\"a\":1}\n");

  Response error = writeError(400, "bad <id> & \"x\"");
  EXPECT_EQ(error.result_int(), 400u);
  EXPECT_EQ(error.body(), "{\"error\":\"bad \\u003cid\\u003e \\u0026 \\\"x\\\"\"}\n");

  // An empty list must still be written as an array, not as null or a missing field.
  Response list = writeJSON(200, control::ListResponse{});
  EXPECT_EQ(list.body(), "{\"targets\":[]}\n");
}

}  // namespace
}  // namespace brenvo::control_server
