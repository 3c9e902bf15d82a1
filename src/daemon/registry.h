#pragma once
// The registry of targets: the registered targets and their rules (add,
// rename, pin, select, remove, list, the port choice and the label), behind
// the registry lock. What the registry does to the world, opening a listener
// and saving the state file, it is given, so that its rules run as they are
// without sockets or files (the control server's fuzzer).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/protocol.h"
#include "daemon/listen.h"
#include "daemon/target.h"
#include "state/state.h"

namespace brenvo::daemon {

/// The registry's effects on the world.
struct RegistryEffects {
  /// A listener on `requested` (0: none) or on the first free automatic
  /// port; the ports in `held` belong to registered targets.
  std::function<Result<Listener>(std::int64_t requested, const std::set<std::int64_t>& held)> bind;
  /// Gives an opened target its tunnel and starts its accept loop.
  std::function<void(const std::shared_ptr<target>&)> serve;
  /// Rewrites the state file with these targets, in ascending port order.
  std::function<Error(std::vector<state::Target>)> save;
  /// Writes one line to the daemon's log.
  std::function<void(const std::string&)> log;
};

/// Used on the registry thread only: its operations run there one at a time,
/// and the targets' listeners are touched nowhere else. Each operation holds
/// the registry lock `mu` for its whole length, state-file write included,
/// and so does every read of a name (Label); nothing is logged while it is
/// held.
class Registry {
 public:
  explicit Registry(RegistryEffects effects) : effects_(std::move(effects)) {}

  /// Registers a hostname (normalized here) on its requested port or the
  /// first free automatic one; a known hostname is answered as existing and
  /// renamed when a new name is given. Saves the state file. A new target
  /// whose port has no twin on [::1] is logged once it is registered.
  Result<control::AddResponse> Add(std::string_view hostname, std::string_view name, std::int64_t port);
  /// Drops the first target that `selector` matches and saves the state file.
  Result<control::Target> Remove(std::string_view selector);
  /// Every target, in ascending port order.
  std::vector<control::Target> List();
  /// Opens the saved targets, lowest saved port first; an unusable entry is
  /// logged and dropped, and so is told a moved port or a missing twin on
  /// [::1]. Saves nothing.
  void Restore(std::vector<state::Target> entries);
  /// Saves the state file as the registry stands.
  Error Persist();
  /// Closes every listener and refuses every later change: a change after
  /// this would save an empty registry over the file the next start restores.
  void Close();

  /// The target's label with its current name; takes `mu`.
  std::string Label(const target& t);

 private:
  struct Opened {
    std::shared_ptr<target> opened;
    bool reassigned = false;
    Error twin_missing;  // why the port has no twin on [::1]
  };
  /// Add's work under `mu`; `line` gets what Add logs once `mu` is let go.
  Result<control::AddResponse> add(const std::string& hostname, std::string_view name, std::int64_t port,
                                   std::optional<std::string>& line);
  Result<Opened> open(const std::string& hostname, const std::string& name, std::int64_t requested);
  /// Opens one saved entry; the lines to log about it. Takes `mu`.
  std::vector<std::string> restoreEntry(const std::string& hostname, const state::Target& entry);
  std::set<std::int64_t> heldPorts() const;
  std::vector<control::Target> list() const;
  Error checkName(std::string_view name, const std::string& hostname) const;
  Error save();

  RegistryEffects effects_;

  std::mutex mu;                                           // the registry lock
  std::map<std::string, std::shared_ptr<target>> targets;  // by normalized hostname; guarded by mu
  bool closed_ = false;                                    // guarded by mu; set by Close
};

}  // namespace brenvo::daemon
