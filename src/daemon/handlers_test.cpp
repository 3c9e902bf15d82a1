// The control API of a running daemon, over real loopback connections.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/daemon_test_support.h"

#ifdef _WIN32
#include <process.h>
// The daemon under test runs inside the test process, so the pid in its status answer must equal
// this one. Both platform variants widen to long long, which keeps the formatting the same.
static long long thisProcess() { return _getpid(); }
#else
#include <unistd.h>
static long long thisProcess() { return getpid(); }
#endif

namespace brenvo::daemon {
namespace {

using namespace test_support;

// Copied into a std::string so that it can be joined to literals and other strings with +.
const std::string kSuffix(proxy::TCPSuffix);

// Starts a daemon on a fresh home directory for each test. home_ is declared before run_ and so is
// built first and destroyed last; the daemon needs that directory for its state file throughout
// its life.
class ControlApiTest : public ::testing::Test {
 protected:
  ControlApiTest() : ControlApiTest(WithVersion()) {}
  // Lets a derived fixture start the daemon with other options, since run_ takes them at
  // construction and SetUp only checks the outcome.
  explicit ControlApiTest(Options options) : run_(std::move(options)) {}

  // Static because it runs in a constructor's initializer, before the fixture's members exist. The
  // fixed version lets a test compare the status body exactly.
  static Options WithVersion() {
    Options options;
    options.Version = "v2.0.0";
    return options;
  }
  void SetUp() override {
    // An Error converts to true when something failed. A fatal failure here makes gtest skip the
    // test body, so no test runs against port 0.
    ASSERT_FALSE(run_.started) << run_.started.message();
    port_ = run_.daemon->ControlPort();
  }

  // Builds the request with JsonRequest, which passes the host and content type checks, so the
  // answer comes from routing or an endpoint. Tests of those two checks write their requests by
  // hand.
  Answer Send(const std::string& method, const std::string& target, const std::string& body = "") {
    return Exchange(port_, JsonRequest(method, target, body));
  }

  HomeDir home_;
  Running run_;
  std::int64_t port_ = 0;
};

// The rows follow the order of the checks: host, content type, path form, route, method, body,
// registry. Several requests break more than one rule, and the status shows which check wins. The
// first row, for example, also lacks a JSON content type and names an unknown path, yet gets 403
// rather than 415 or 404.
TEST_F(ControlApiTest, StatusTableInPrecedenceOrder) {
  struct Case {
    const char* what;
    std::string raw;
    int status;
    std::string body;  // exact, when not empty
    // Left empty to skip the check, as the redirect row does.
    std::string content_type;
  };
  // The handwritten rows that must get past the host check need the real port, which is known only
  // once the daemon runs.
  const std::string host = fmt::format("127.0.0.1:{}", port_);
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  const std::string refused = "{\"error\":\"requests must address the control port as 127.0.0.1 or localhost\"}\n";
  const std::string unsupported = "{\"error\":\"mutations require Content-Type: application/json\"}\n";
  const Case cases[] = {
      {"foreign host beats every other fault",
       "POST /nowhere HTTP/1.1\r\nHost: example.com\r\nContent-Length: 0\r\n\r\n", 403, refused, json},
      {"foreign host on a valid GET", "GET /v1/status HTTP/1.1\r\nHost: 0.0.0.0:1\r\n\r\n", 403, refused, json},
      {"no JSON content type beats routing",
       "PUT /v1/targets HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n", 415, unsupported, json},
      {"HEAD needs the content type too", "HEAD /v1/nowhere HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 415, "", json},
      {"non-canonical path", JsonRequest("GET", "/v1/../v1//status"), 301, "", ""},
      {"no endpoint", JsonRequest("GET", "/v1/nowhere"), 404, "404 page not found\n", text},
      {"empty selector", JsonRequest("DELETE", "/v1/targets/"), 404, "404 page not found\n", text},
      {"wrong method", JsonRequest("PUT", "/v1/targets"), 405, "Method Not Allowed\n", text},
      {"malformed body", JsonRequest("POST", "/v1/targets", "{\"port\":\"1\"}"), 400,
       "{\"error\":\"malformed request body\"}\n", json},
      {"empty body", JsonRequest("POST", "/v1/targets", ""), 400, "{\"error\":\"malformed request body\"}\n", json},
      {"registry refusal, escaped", JsonRequest("POST", "/v1/targets", "null"), 400,
       "{\"error\":\"\\\"\\\" is not a challenge hostname, which looks like \\u003cid\\u003e." + kSuffix + "\"}\n",
       json},
      {"removal without match", JsonRequest("DELETE", "/v1/targets/a%2Fb"), 404,
       "{\"error\":\"no target matches \\\"a/b\\\"\"}\n", json},
      {"success", JsonRequest("GET", "/v1/targets"), 200, "{\"targets\":[]}\n", json},
  };
  for (const Case& c : cases) {
    // An answer to HEAD has headers but no body, so Exchange must be told not to expect one.
    const Answer answer = Exchange(port_, c.raw, c.raw.rfind("HEAD", 0) == 0);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.what;
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(answer.header("content-type"), c.content_type) << c.what;
    }
  }
  // Headers specific to one status are checked outside the table. Here ".." cancels the first "v1"
  // and the doubled slash collapses, which leaves /v1/status.
  EXPECT_EQ(Send("GET", "/v1/../v1//status").header("location"), "/v1/status");
  // HEAD is listed although no route names it, because it comes with GET.
  EXPECT_EQ(Send("PUT", "/v1/targets").header("allow"), "GET, HEAD, POST");
  EXPECT_EQ(Send("POST", "/v1/status").header("allow"), "GET, HEAD");
}

// One registry carries through the whole exchange, so the order of the steps matters: the ports
// and bodies expected later depend on the targets added earlier.
TEST_F(ControlApiTest, ExampleExchanges) {
  const std::string a = "abcdefghijklmnopqrstuvwx." + kSuffix;
  const std::string b = "bcdefghijklmnopqrstuvwxy-31337." + kSuffix;
  const std::string c = "cdefghijklmnopqrstuvwxyz." + kSuffix;

  const Answer status = Send("GET", "/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("content-type"), "application/json");
  EXPECT_EQ(status.body, fmt::format("{{\"service\":\"brenvo-proxy\",\"version\":\"v2.0.0\",\"pid\":{}}}\n", thisProcess()));

  EXPECT_EQ(Send("GET", "/v1/targets").body, "{\"targets\":[]}\n");

  // Taken before the first POST, because these are the free ports the daemon will hand out, lowest
  // first: the first target gets ports[0], the second ports[1], the third ports[2].
  const auto ports = FreeLocalPorts(3);
  EXPECT_EQ(Send("POST", "/v1/targets", "{\"hostname\":\"" + a + "\",\"name\":\"crypto\"}").status, 200);
  EXPECT_EQ(Send("POST", "/v1/targets", "{\"hostname\":\"" + b + "\"}").status, 200);
  EXPECT_EQ(Send("GET", "/v1/targets").body,
            fmt::format("{{\"targets\":[{{\"hostname\":\"{}\",\"name\":\"crypto\",\"localPort\":{},\"localAddr\":\"127.0.0.1:"
                        "{}\"}},{{\"hostname\":\"{}\",\"name\":\"\",\"localPort\":{},\"localAddr\":\"127.0.0.1:{}\"}}]}}\n",
                        a, ports[0], ports[0], b, ports[1], ports[1]));

  // A port outside the automatic range, so that holding it does not shift the ports expected from
  // the scan. The bind to it fails, the scan goes on to ports[2], and the answer reports both the
  // reassignment and the port asked for.
  const auto taken = FreeOutsidePort();
  HeldPort held(taken);
  const Answer added = Send("POST", "/v1/targets", fmt::format("{{\"hostname\":\"{}\",\"name\":\"heap\",\"port\":{}}}", c, taken));
  EXPECT_EQ(added.status, 200);
  const std::string heap = fmt::format(
      "{{\"hostname\":\"{}\",\"name\":\"heap\",\"localPort\":{},\"localAddr\":\"127.0.0.1:{}\"}}", c, ports[2], ports[2]);
  EXPECT_EQ(added.body,
            fmt::format("{{\"target\":{},\"existing\":false,\"reassigned\":true,\"requestedPort\":{}}}\n", heap, taken));

  // Adding a known hostname changes nothing, whether no port is given or the one it already has.
  // The answer then has no requestedPort, and the name stays "heap" although these requests send
  // none.
  const std::string existing = fmt::format("{{\"target\":{},\"existing\":true,\"reassigned\":false}}\n", heap);
  EXPECT_EQ(Send("POST", "/v1/targets", "{\"hostname\":\"" + c + "\"}").body, existing);
  EXPECT_EQ(Send("POST", "/v1/targets", fmt::format("{{\"hostname\":\"{}\",\"port\":{}}}", c, ports[2])).body, existing);
  // Asking for a different port is an error rather than a move.
  const Answer pinned = Send("POST", "/v1/targets", fmt::format("{{\"hostname\":\"{}\",\"port\":{}}}", c, taken));
  EXPECT_EQ(pinned.status, 400);
  EXPECT_EQ(pinned.body, fmt::format("{{\"error\":\"heap is already registered on 127.0.0.1:{}; remove it before "
                                     "pinning another local port\"}}\n",
                                     ports[2]));

  // The selector here is the target's name. The same request sent again finds nothing, so a
  // repeated removal gives 404.
  const Answer removed = Send("DELETE", "/v1/targets/heap");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.header("content-type"), "application/json");
  EXPECT_EQ(removed.body, "{\"target\":" + heap + "}\n");
  const Answer again = Send("DELETE", "/v1/targets/heap");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"no target matches \\\"heap\\\"\"}\n");
}

TEST_F(ControlApiTest, BodyReadingRules) {
  const std::string host = "abcdefghijklmnopqrstuvwx." + kSuffix;
  // Keys without regard to case, unknown keys ignored, trailing bytes ignored.
  const Answer added =
      Send("POST", "/v1/targets", "{\"HostName\":\"" + host + "\",\"colour\":[1],\"NAME\":\"x\"} trailing garbage {");
  EXPECT_EQ(added.status, 200) << added.body;
  // Fatal on purpose: the next line indexes the list, which would be undefined on an empty one.
  ASSERT_EQ(run_.daemon->List().size(), 1u);
  EXPECT_EQ(run_.daemon->List()[0].Name, "x");
  // An array is well-formed JSON but the wrong shape for a request. The fractional port below
  // fails in the same way, before the registry is asked.
  EXPECT_EQ(Send("POST", "/v1/targets", "[]").body, "{\"error\":\"malformed request body\"}\n");
  EXPECT_EQ(Send("POST", "/v1/targets", "{\"hostname\":\"" + host + "\",\"port\":1.5}").body,
            "{\"error\":\"malformed request body\"}\n");
}

TEST_F(ControlApiTest, BodyLimitOnBothSides) {
  const std::string host = "abcdefghijklmnopqrstuvwx." + kSuffix;
  // Pads with spaces before the closing brace, so the body stays valid JSON and only its length
  // varies. One byte is kept back for the brace. The size must exceed the unpadded text, or the
  // unsigned subtraction wraps around.
  auto body_of = [&](std::size_t size) {
    std::string body = "{\"hostname\":\"" + host + "\"";
    body.append(size - body.size() - 1, ' ');
    return body + "}";
  };
  const std::string fits = body_of(8192);
  ASSERT_EQ(fits.size(), 8192u);
  // Exactly at the limit the request succeeds and the connection stays open. The wait is short
  // because no close is expected.
  const Answer ok = Exchange(port_, JsonRequest("POST", "/v1/targets", fits), false, std::chrono::milliseconds(300));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(ok.closed);

  // One byte more is refused for its length alone, since the same hostname and padding were
  // accepted at 8192 bytes. This time the server must also close the connection, hence the longer
  // wait.
  const Answer over =
      Exchange(port_, JsonRequest("POST", "/v1/targets", body_of(8193)), false, std::chrono::seconds(5));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"malformed request body\"}\n");
  EXPECT_TRUE(over.closed);
}

TEST_F(ControlApiTest, HeadOfStatus) {
  const std::string host = fmt::format("127.0.0.1:{}", port_);
  // HEAD counts as a request that needs the JSON content type, unlike GET, which the last request
  // here sends as text/html.
  const Answer bare = Exchange(port_, "HEAD /v1/status HTTP/1.1\r\nHost: " + host + "\r\n\r\n", true);
  EXPECT_EQ(bare.status, 415);
  const Answer head = Exchange(port_, JsonRequest("HEAD", "/v1/status"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/json");
  EXPECT_EQ(head.body, "");
  // GET passes with any content type or none.
  const Answer get = Exchange(port_, "GET /v1/status HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(get.status, 200);
}

TEST_F(ControlApiTest, StatusAnswersWhileTheRegistryIsBusy) {
  // Declared outside the block because the destructor of a future from std::async waits for its
  // task. Inside, it would be destroyed before the busy guard, while the listing still waits for
  // the registry.
  std::future<Answer> listing;
  {
    // Keeps the registry occupied until the end of the block.
    const test_support::BusyRegistry busy(*run_.daemon);
    // std::launch::async forces a separate thread. A deferred task would not start until get(),
    // and wait_for would report deferred instead of timeout.
    listing = std::async(std::launch::async, [&] { return Send("GET", "/v1/targets"); });
    const Answer status = Send("GET", "/v1/status");
    EXPECT_EQ(status.status, 200);
    // The listing waits for the registry, so it cannot have answered yet.
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  }
  // With the guard gone the queued listing completes normally.
  EXPECT_EQ(listing.get().body, "{\"targets\":[]}\n");
}

// A burst of requests queues up behind one registry thread that saves the
// file after every change. On a loaded machine with slow disk syncs the last
// answers come later than the server's time limits allow, and the server
// then drops them, as it should: this test is about consistency, so its
// daemon has limits no burst reaches.
class BurstTest : public ControlApiTest {
 protected:
  // Raises both limits, since a late answer could run into either. The rest stays as in the base
  // fixture.
  static Options Patient() {
    Options options = WithVersion();
    options.ControlLimits.read = options.ControlLimits.write = std::chrono::minutes(10);
    return options;
  }
  BurstTest() : ControlApiTest(Patient()) {}
};

TEST_F(BurstTest, ParallelClientsLeaveRegistryAndFileConsistent) {
  constexpr int kClients = 200;
  std::vector<std::thread> clients;
  // One slot for each client, so the threads never write to the same element and need no lock.
  std::vector<int> failures(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the thread runs. The
    // references stay valid because all threads are joined below.
    clients.emplace_back([&, i] {
      const std::string hostname = test_support::Hostname(i);
      const Answer added =
          Send("POST", "/v1/targets", fmt::format("{{\"hostname\":\"{}\",\"name\":\"n{}\"}}", hostname, i));
      const Answer listed = Send("GET", "/v1/targets");
      if (added.status != 200 || listed.status != 200) ++failures[i];
      // Even-numbered clients remove their own target again, so of 200 targets the 100 odd ones
      // must remain.
      if (i % 2 == 0 && Send("DELETE", "/v1/targets/n" + std::to_string(i)).status != 200) ++failures[i];
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), kClients);

  const auto listed = run_.daemon->List();
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kClients / 2));
  // Rebuilt from the live registry, so that the final comparison shows the file matches what is
  // being served.
  std::vector<state::Target> expected;
  for (std::size_t k = 0; k < listed.size(); ++k) {
    const auto& t = listed[k];
    expected.push_back({t.Hostname, t.Name, t.LocalPort});
    if (k > 0) {
      // Strictly ascending ports prove both the order of the list and that no port was given out
      // twice.
      EXPECT_LT(listed[k - 1].LocalPort, t.LocalPort);
    }
    // The digits after the hostname's first character hold the client's index, so client 7 must
    // still be paired with "n7". A mix-up between parallel requests would show here.
    EXPECT_EQ(t.Name, "n" + std::to_string(std::stoi(t.Hostname.substr(1, 23))));
    EXPECT_EQ(std::stoi(t.Hostname.substr(1, 23)) % 2, 1);
  }
  EXPECT_EQ(home_.Load(), (state::State{port_, expected}));
}

}  // namespace
}  // namespace brenvo::daemon
