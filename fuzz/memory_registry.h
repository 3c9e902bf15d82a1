#pragma once
// The control API's endpoints over a registry held in memory, for the control
// server's fuzzer: the daemon's four routes behind the real guard and router,
// bodies read with the real protocol decoders, but no listeners, no tunnels
// and no state file.
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/protocol.h"
#include "control_server/http.h"

namespace brenvo::fuzz {

class MemoryRegistry {
 public:
  /// guard(router) with "GET /v1/status", "GET /v1/targets", "POST /v1/targets"
  /// and "DELETE /v1/targets/{selector}" bound to this registry, which must
  /// outlive the handler.
  control_server::Handler Routes();

  /// Registers a hostname as the daemon does: normalized, on the requested
  /// port or the next free one from 13370, a known hostname answered as
  /// existing (and renamed when a new name is given).
  Result<control::AddResponse> Add(const control::AddRequest& request);
  /// Drops the first target whose hostname, name or port (in decimal) is `selector`.
  Result<control::Target> Remove(std::string_view selector);
  /// Every target in ascending port order.
  std::vector<control::Target> List() const;

 private:
  Error checkName(std::string_view name, std::string_view hostname) const;
  std::int64_t nextFreePort() const;

  std::map<std::int64_t, control::Target> by_port_;
};

}  // namespace brenvo::fuzz
