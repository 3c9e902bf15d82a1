/*
 * Answers the control API from a map of targets keyed by local port. A request passes the guard,
 * then the router, whose handlers decode it, call the registry and turn the result into JSON or an
 * error status. Adding checks the whole request before it changes the map, so a refusal leaves the
 * registry as it was. Each entry's key equals its target's LocalPort, and a hostname is stored
 * once, in normalized form; listing, removal and the port search rely on the map.
 */
#include "memory_registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"
#include "control_server/guard.h"
#include "control_server/respond.h"
#include "control_server/router.h"
#include "daemon/target.h"
#include "proxy/hostname.h"

namespace brenvo::fuzz {

namespace asio = boost::asio;
using control_server::Request;
using control_server::Response;

namespace {

constexpr std::int64_t kFirstLocalPort = 13370;
constexpr std::int64_t kLastPort = 65535;

}  // namespace

control_server::Handler MemoryRegistry::Routes() {
  control_server::Router router;
  router.Handle("GET /v1/status", [](Request&) -> asio::awaitable<Response> {
    co_return control_server::writeJSON(200, control::Status{"brenvo-proxy", "v2.0.0", 1});
  });
  router.Handle("GET /v1/targets", [this](Request&) -> asio::awaitable<Response> {
    co_return control_server::writeJSON(200, control::ListResponse{List()});
  });
  router.Handle("POST /v1/targets", [this](Request& request) -> asio::awaitable<Response> {
    auto decoded = control::Decode<control::AddRequest>(request.message.body());
    if (!decoded) co_return control_server::writeError(400, "malformed request body");
    auto added = Add(*decoded);
    if (!added) co_return control_server::writeError(400, added.error().message());
    co_return control_server::writeJSON(200, *added);
  });
  router.Handle("DELETE /v1/targets/{selector}", [this](Request& request) -> asio::awaitable<Response> {
    auto removed = Remove(request.path_values["selector"]);
    if (!removed) co_return control_server::writeError(404, removed.error().message());
    co_return control_server::writeJSON(200, control::RemoveResponse{*removed});
  });
  return control_server::guard(std::move(router));
}

Result<control::AddResponse> MemoryRegistry::Add(const control::AddRequest& request) {
  auto hostname = proxy::NormalizeHostname(request.Hostname);
  if (!hostname) return hostname.error();
  const std::int64_t port = request.Port;
  // Port 0 means no preference and passes; -1 and 65536 are refused.
  if (port != 0 && (port < 1 || port > kLastPort)) return Error(fmt::format("local port {} is out of range", port));

  auto existing = std::find_if(by_port_.begin(), by_port_.end(),
                               [&](const auto& entry) { return entry.second.Hostname == *hostname; });
  if (existing != by_port_.end()) {
    control::Target& target = existing->second;
    // A known hostname keeps its port: asking for 0 or the port it has succeeds, another port is
    // an error. This comes before the rename, so a refused request changes no name.
    if (port != 0 && port != target.LocalPort) {
      return Error(fmt::format("{} is already registered on {}", target.Hostname, target.LocalAddr));
    }
    if (!request.Name.empty() && request.Name != target.Name) {
      if (Error err = checkName(request.Name, target.Hostname)) return err;
      target.Name = request.Name;
    }
    return control::AddResponse{target, true, false, 0};
  }

  if (!request.Name.empty()) {
    if (Error err = checkName(request.Name, *hostname)) return err;
  }
  // For a new hostname a held port is no error: if 13370 is taken, a request for it gets the next
  // free port, say 13371, and the answer carries the flag and the port asked for.
  const bool reassigned = port != 0 && by_port_.count(port) != 0;
  const std::int64_t local_port = port != 0 && !reassigned ? port : nextFreePort();
  // Only the automatic choice can get here with 65536, when every port from 13370 up is held.
  if (local_port > kLastPort) return Error("no free local port left");
  control::Target added{*hostname, request.Name, local_port, control::LocalAddr(local_port)};
  by_port_.emplace(local_port, added);
  return control::AddResponse{added, false, reassigned, port};
}

Result<control::Target> MemoryRegistry::Remove(std::string_view selector) {
  const std::optional<std::int64_t> number = daemon::parseInteger(selector);
  // An unnamed target must not match an empty selector, hence the check on Name. A selector that
  // is no integer leaves number empty, which equals no port. With several matches the lowest port
  // wins.
  auto found = std::find_if(by_port_.begin(), by_port_.end(), [&](const auto& entry) {
    const control::Target& t = entry.second;
    return selector == t.Hostname || (!t.Name.empty() && selector == t.Name) || number == t.LocalPort;
  });
  if (found == by_port_.end()) return Error(fmt::format("no target matches {}", Quote(selector)));
  // Copied first, because erase() destroys the entry that found points to.
  control::Target removed = found->second;
  by_port_.erase(found);
  return removed;
}

std::vector<control::Target> MemoryRegistry::List() const {
  std::vector<control::Target> targets;
  for (const auto& [port, target] : by_port_) targets.push_back(target);
  return targets;
}

Error MemoryRegistry::checkName(std::string_view name, std::string_view hostname) const {
  // Remove() takes a number as a port, so a target named "13371" could be confused with the one on
  // that port.
  if (daemon::parseInteger(name)) {
    return Error(fmt::format("name {} is a number, which would collide with a local port selector", Quote(name)));
  }
  for (const auto& [port, target] : by_port_) {
    if (target.Name == name && target.Hostname != hostname) {
      return Error(fmt::format("name {} is already used by another target", Quote(name)));
    }
  }
  return {};
}

// Scans upwards, so a freed port is used again: with 13370 and 13372 held it gives 13371. The
// result may lie past kLastPort, which the caller must check.
std::int64_t MemoryRegistry::nextFreePort() const {
  std::int64_t port = kFirstLocalPort;
  while (by_port_.count(port) != 0) ++port;
  return port;
}

}  // namespace brenvo::fuzz
