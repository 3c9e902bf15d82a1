#include "control_server/router.h"

#include <gtest/gtest.h>

#include "control_server/http_test_support.h"
#include "control_server/respond.h"

namespace brenvo::control_server {
namespace {

using test_support::RawClient;
using test_support::Request11;
using test_support::TestServer;

// Each stub answers with the name of its route and the selector it got, so a
// test sees which route took the request and what the wildcard held.
Handler stub(std::string name) {
  return [name](Request& request) -> boost::asio::awaitable<Response> {
    std::string body = name;
    if (auto selector = request.path_values.find("selector"); selector != request.path_values.end()) {
      body += " [" + selector->second + "]";
    }
    co_return WriteText(200, body);
  };
}

Router controlRoutes() {
  Router router;
  router.Handle("GET /v1/status", stub("status"));
  router.Handle("GET /v1/targets", stub("list"));
  router.Handle("POST /v1/targets", stub("add"));
  router.Handle("DELETE /v1/targets/{selector}", stub("remove"));
  return router;
}

struct RouteCase {
  std::string method;
  std::string target;
  unsigned status;
  std::string body;  // for 200: the route's answer; otherwise the router's text
  std::string header_name = {};
  std::string header_value = {};
};

class RouterTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterTest, AnswersOverLoopback) {
  const RouteCase& c = GetParam();
  TestServer server(controlRoutes());
  RawClient client(server.port());
  auto answer = client.RoundTrip(Request11(c.method, c.target));
  ASSERT_TRUE(answer) << c.method << " " << c.target;
  EXPECT_EQ(answer->result_int(), c.status);
  EXPECT_EQ(answer->body(), c.body);
  if (!c.header_name.empty()) {
    EXPECT_EQ((*answer)[c.header_name], c.header_value);
  }
  if (c.status != 200) {
    // Every answer of the router itself is plain text that must not be sniffed.
    EXPECT_EQ((*answer)[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ((*answer)["X-Content-Type-Options"], "nosniff");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    ::testing::Values(
        // Exact paths and the wildcard segment.
        RouteCase{"GET", "/v1/status", 200, "status"},
        RouteCase{"GET", "/v1/status?verbose=1", 200, "status"},
        RouteCase{"GET", "/v1/targets", 200, "list"},
        RouteCase{"POST", "/v1/targets", 200, "add"},
        RouteCase{"DELETE", "/v1/targets/heap", 200, "remove [heap]"},
        RouteCase{"DELETE", "/v1/targets/a%2Fb", 200, "remove [a/b]"},
        RouteCase{"DELETE", "/v1/targets/a%20b%25", 200, "remove [a b%]"},
        // A dot segment is recognised before decoding: "%2E" is a selector.
        RouteCase{"DELETE", "/v1/targets/%2E%2E", 200, "remove [..]"},
        RouteCase{"GET", "/v1/%73tatus", 200, "status"},
        RouteCase{"GET", "http://127.0.0.1:9/v1/status", 200, "status"},
        // No endpoint.
        RouteCase{"GET", "/v1/statu", 404, "404 page not found\n"},
        RouteCase{"GET", "/v1/status/", 404, "404 page not found\n"},
        RouteCase{"GET", "/", 404, "404 page not found\n"},
        RouteCase{"DELETE", "/v1/targets/", 404, "404 page not found\n"},
        RouteCase{"DELETE", "/v1/targets/a/b", 404, "404 page not found\n"},
        RouteCase{"GET", "/V1/STATUS", 404, "404 page not found\n"},
        // Wrong method: Allow lists the path's methods, HEAD beside GET.
        RouteCase{"POST", "/v1/status", 405, "Method Not Allowed\n", "Allow", "GET, HEAD"},
        RouteCase{"PUT", "/v1/targets", 405, "Method Not Allowed\n", "Allow", "GET, HEAD, POST"},
        RouteCase{"DELETE", "/v1/targets", 405, "Method Not Allowed\n", "Allow", "GET, HEAD, POST"},
        RouteCase{"GET", "/v1/targets/heap", 405, "Method Not Allowed\n", "Allow", "DELETE"},
        RouteCase{"get", "/v1/status", 405, "Method Not Allowed\n", "Allow", "GET, HEAD"},
        // Paths not in canonical form, redirected whether or not the cleaned
        // path has an endpoint; the query survives.
        RouteCase{"GET", "/v1/./status", 301, "Moved Permanently\n", "Location", "/v1/status"},
        RouteCase{"GET", "/v1/targets/../status?x=1", 301, "Moved Permanently\n", "Location", "/v1/status?x=1"},
        RouteCase{"GET", "//v1/status", 301, "Moved Permanently\n", "Location", "/v1/status"},
        RouteCase{"GET", "/v1//targets", 301, "Moved Permanently\n", "Location", "/v1/targets"},
        RouteCase{"GET", "/v1/nothing/../nowhere", 301, "Moved Permanently\n", "Location", "/v1/nowhere"},
        RouteCase{"DELETE", "/v1/targets/./", 301, "Moved Permanently\n", "Location", "/v1/targets/"},
        RouteCase{"DELETE", "/v1/targets/..", 301, "Moved Permanently\n", "Location", "/v1"},
        RouteCase{"GET", "/../../v1/status", 301, "Moved Permanently\n", "Location", "/v1/status"}));

TEST(RouterHead, AnswersLikeGetWithoutBody) {
  TestServer server(controlRoutes());
  RawClient client(server.port());
  for (const char* path : {"/v1/status", "/v1/targets", "/v1/missing"}) {
    auto get = client.RoundTrip(Request11("GET", path));
    auto head = client.RoundTrip(Request11("HEAD", path), /*head=*/true);
    ASSERT_TRUE(get && head) << path;
    EXPECT_EQ(head->result(), get->result()) << path;
    EXPECT_EQ((*head)[http::field::content_length], std::to_string(get->body().size())) << path;
    EXPECT_EQ((*head)[http::field::content_type], (*get)[http::field::content_type]) << path;
  }
  // Had a HEAD answer carried body bytes, this answer would not parse.
  auto last = client.RoundTrip(Request11("GET", "/v1/status"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body(), "status");
}

TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"/", "/"},
                                         {"", "/"},
                                         {"//", "/"},
                                         {"/a/b/", "/a/b/"},
                                         {"/a/./b", "/a/b"},
                                         {"/a/b/..", "/a"},
                                         {"/a/b/../", "/a/"},
                                         {"/..", "/"},
                                         {"/a//b//", "/a/b/"}}) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace brenvo::control_server
