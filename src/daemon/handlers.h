#pragma once
// The control API's endpoints over a registry.
#include <string>

#include "control_server/http.h"
#include "daemon/registry.h"
#include "daemon/registry_thread.h"

namespace brenvo::daemon {

/// guard(router) with "GET /v1/status" (answered from `version` and the
/// process id, without the registry), "GET /v1/targets", "POST /v1/targets"
/// and "DELETE /v1/targets/{selector}", each of the last three one operation
/// of `registry` run on `thread`. The registry must outlive the handler.
control_server::Handler routes(Registry& registry, RegistryThread thread, std::string version);

}  // namespace brenvo::daemon
