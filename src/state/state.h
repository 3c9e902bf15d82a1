#pragma once
// The state file: the daemon's control port and the registered targets,
// rewritten atomically after every change.
// Naming: unlike other plain structs (snake_case fields), State's and
// Target's fields are PascalCase, each mirroring its key in the file
// ("controlPort" is ControlPort) as the design document spells them.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace brenvo::state {

struct Target {
  std::string Hostname;
  std::string Name;  // the "name" key is left out when empty
  std::int64_t LocalPort = 0;
  bool operator==(const Target&) const = default;
};

struct State {
  std::int64_t ControlPort = 0;
  std::vector<Target> Targets;
  bool operator==(const State&) const = default;
};

/// The state directory: $BRENVO_PROXY_HOME when non-empty, else the user's
/// configuration directory + "brenvo-proxy". Fails with
/// "locate config directory: <cause>".
Result<std::string> Dir();

/// Dir() joined with "state.json".
Result<std::string> Path();

/// The stored state; the zero state when the file or its directory is missing
/// (nothing is created). Fails with "read <path>: ..." or "parse <path>: ...".
Result<State> Load();

/// Replaces the stored state as a whole through a temporary file and a rename;
/// on failure the previous file is unchanged and no temporary file is left.
Error Save(const State& state);

}  // namespace brenvo::state
