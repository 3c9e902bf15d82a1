#pragma once
// The router of the control API: method-and-path patterns with one kind of
// wildcard segment, and the plain-text answers for paths that are not in
// canonical form, have no endpoint, or lack the request's method.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control_server/http.h"

namespace brenvo::control_server {

/// Matches requests against patterns such as "GET /v1/status" or
/// "DELETE /v1/targets/{selector}" and hands them to the pattern's handler.
///
/// - A path matches a pattern's path exactly, segment by segment, each
///   segment percent-decoded after the path was split at "/"; "{name}" matches
///   one non-empty segment and its decoded value lands in
///   Request::path_values["name"] (so "%2F" stays inside the value).
/// - A GET pattern also matches HEAD.
/// - A path with a "." or ".." segment or two slashes in a row gets 301 with
///   "Location" set to the cleaned path (the query kept), whether or not the
///   cleaned path has an endpoint.
/// - No pattern for the path: 404 "404 page not found\n"; patterns for the
///   path but not for the method: 405 "Method Not Allowed\n" with "Allow".
///
/// Routes are registered before serving starts; copies of a Router share its
/// table, so a copy handed to the server sees every route.
class Router {
 public:
  Router();

  /// Registers `handler` for `pattern` ("METHOD /path"). A malformed pattern
  /// (no method, a path that does not begin with "/") is a programming error.
  void Handle(std::string_view pattern, Handler handler);

  /// Routes one request. Never throws unless the matched handler does.
  boost::asio::awaitable<Response> operator()(Request& request) const;

  /// The value of the "Allow" header for `path` (raw, as in the request
  /// target): the methods of the path's patterns, sorted, with HEAD wherever
  /// GET is, joined by ", "; empty when no pattern has this path.
  std::string AllowedMethods(std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a wildcard
    Handler handler;
  };
  /// True when `route`'s path matches the decoded segments; fills the
  /// request's wildcard values when `request` is given.
  bool matchPath(const Route& route, const std::vector<std::string>& decoded, Request* request) const;

  std::shared_ptr<std::vector<Route>> routes_;
};

/// The cleaned form of an absolute path: "." and ".." segments resolved and
/// runs of "/" collapsed; a trailing "/" is kept when the path had one.
std::string CleanPath(std::string_view path);

}  // namespace brenvo::control_server
