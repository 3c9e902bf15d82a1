/*
 * Picks the handler for a request by comparing its decoded path, segment by segment, with the
 * registered patterns in the order they were added. A path that is not in clean form is redirected
 * before any pattern is tried. Otherwise the first route that fits both path and method runs.
 * Copies of a router share one route table, which has no lock, so routes must be registered before
 * serving starts.
 */
#include "control_server/router.h"

#include <algorithm>
#include <cassert>
#include <set>
#include <utility>

#include "base/percent.h"
#include "control_server/request_target.h"
#include "control_server/respond.h"

namespace brenvo::control_server {
namespace {

// The segments between the slashes of an absolute path: "/a/b/" gives
// "a", "b" and "".
std::vector<std::string_view> splitSegments(std::string_view path) {
  // The path must not be empty: its first byte is dropped unread as the leading slash. "/" gives
  // one empty segment, and the views point into the caller's text.
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool isWildcard(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Percent-decodes every segment; nullopt when one holds a broken escape.
std::optional<std::vector<std::string>> decodeSegments(std::string_view path) {
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c"
  // gives "a/b" and "c".
  std::vector<std::string> decoded;
  for (std::string_view segment : splitSegments(path)) {
    std::optional<std::string> value = PercentDecode(segment);
    if (!value) return std::nullopt;
    decoded.push_back(std::move(*value));
  }
  return decoded;
}

bool methodMatches(std::string_view pattern_method, std::string_view method) {
  return pattern_method == method || (pattern_method == "GET" && method == "HEAD");
}

// Lets operator(), which is not a coroutine itself, return a finished answer in the same form as a
// handler's.
boost::asio::awaitable<Response> ready(Response response) { co_return response; }

}  // namespace

// Works on the still encoded text and keeps a closing slash: "/a/./b//../c/" becomes "/a/c/". A
// ".." at the root is dropped, so "/.." gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view segment : splitSegments(path.empty() ? "/" : path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string cleaned;
  for (std::string_view segment : kept) {
    cleaned += '/';
    cleaned += segment;
  }
  if (cleaned.empty() || (!path.empty() && path.back() == '/')) cleaned += '/';
  return cleaned;
}

Router::Router() : routes_(std::make_shared<std::vector<Route>>()) {}

void Router::Handle(std::string_view pattern, Handler handler) {
  std::size_t space = pattern.find(' ');
  assert(space != std::string_view::npos && space > 0);
  std::string_view path = pattern.substr(space + 1);
  assert(!path.empty() && path.front() == '/');
  Route route{std::string(pattern.substr(0, space)), {}, std::move(handler)};
  for (std::string_view segment : splitSegments(path)) route.segments.emplace_back(segment);
  routes_->push_back(std::move(route));
}

// Fills path_values in a second pass, once the whole path has matched, so a route that fails at a
// later segment leaves nothing behind. A null request only asks whether the path fits.
bool Router::matchPath(const Route& route, const std::vector<std::string>& decoded, Request* request) const {
  if (route.segments.size() != decoded.size()) return false;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const std::string& want = route.segments[i];
    if (isWildcard(want)) {
      if (decoded[i].empty()) return false;
    } else if (want != decoded[i]) {
      return false;
    }
  }
  if (request != nullptr) {
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      const std::string& want = route.segments[i];
      if (isWildcard(want)) request->path_values[want.substr(1, want.size() - 2)] = decoded[i];
    }
  }
  return true;
}

std::string Router::AllowedMethods(std::string_view path) const {
  std::optional<std::vector<std::string>> decoded;
  if (!path.empty() && path.front() == '/') decoded = decodeSegments(path);
  if (!decoded) return {};
  // The set sorts the names and drops duplicates, so a POST and a GET route on one path give "GET,
  // HEAD, POST" in whatever order they were added.
  std::set<std::string> methods;
  for (const Route& route : *routes_) {
    if (!matchPath(route, *decoded, nullptr)) continue;
    methods.insert(route.method);
    if (route.method == "GET") methods.insert("HEAD");
  }
  std::string allow;
  for (const std::string& method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

boost::asio::awaitable<Response> Router::operator()(Request& request) const {
  std::optional<RequestTarget> target = ParseRequestTarget(request.message.target());
  // Turns away "*", which parses but names no path; an absolute target without a path arrives here
  // as "/".
  if (!target || target->path.front() != '/') return ready(NotFound());

  std::string cleaned = CleanPath(target->path);
  if (cleaned != target->path) {
    if (!target->query.empty()) cleaned += "?" + target->query;
    return ready(MovedPermanently(cleaned));
  }

  std::optional<std::vector<std::string>> decoded = decodeSegments(target->path);
  if (!decoded) return ready(NotFound());
  std::string_view method = request.message.method_string();
  // Separates 405 from 404: it is set once a pattern fits the path, even if the method does not.
  bool path_known = false;
  for (const Route& route : *routes_) {
    if (!matchPath(route, *decoded, nullptr)) continue;
    path_known = true;
    if (!methodMatches(route.method, method)) continue;
    matchPath(route, *decoded, &request);
    return route.handler(request);
  }
  if (!path_known) return ready(NotFound());
  return ready(MethodNotAllowed(AllowedMethods(target->path)));
}

}  // namespace brenvo::control_server
