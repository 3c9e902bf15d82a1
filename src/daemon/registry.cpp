// The registry of targets: add, rename, pin, list, remove, and saving it.
#include <algorithm>

#include "base/quote.h"
#include "daemon/daemon_impl.h"
#include "proxy/hostname.h"

namespace brenvo::daemon {

namespace {

// Registry operations that reach the registry after Close has emptied it
// would otherwise save an empty or partial registry over the state file that
// the next start is meant to restore.
Error shuttingDown() { return Error("the daemon is shutting down"); }

}  // namespace

Result<control::AddResponse> Daemon::Impl::Add(std::string_view hostname, std::string_view name,
                                               std::int64_t port) {
  auto normalized = proxy::NormalizeHostname(hostname);
  if (!normalized) return normalized.error();
  if (port != 0 && (port < 1 || port > 65535)) return Error(fmt::format("local port {} is out of range", port));

  std::lock_guard lock(mu);
  if (closed) return shuttingDown();

  if (auto found = targets.find(*normalized); found != targets.end()) {
    target& existing = *found->second;
    if (port != 0 && port != existing.port) {
      return Error(fmt::format("{} is already registered on {}; remove it before pinning another local port",
                               existing.label(), control::LocalAddr(existing.port)));
    }
    if (!name.empty() && name != existing.name) {
      if (auto err = checkName(name, existing.hostname)) return err;
      // The rename stays in effect even when the save fails: the running
      // daemon and its answers use the new name, the file catches up later.
      existing.name = std::string(name);
      if (auto err = save()) return err;
    }
    return control::AddResponse{existing.view(), true, false, 0};
  }

  if (!name.empty()) {
    if (auto err = checkName(name, *normalized)) return err;
  }
  auto opened = open(*normalized, std::string(name), port, heldPorts());
  if (!opened) return opened.error();
  std::shared_ptr<target> added = opened->opened;
  targets.emplace(added->hostname, added);
  if (auto err = save()) {
    boost::system::error_code ignored;
    added->listener.close(ignored);
    targets.erase(added->hostname);
    return err;
  }
  return control::AddResponse{added->view(), false, opened->reassigned, port};
}

Result<control::Target> Daemon::Impl::Remove(std::string_view selector) {
  std::lock_guard lock(mu);
  if (closed) return shuttingDown();
  auto found = std::find_if(targets.begin(), targets.end(),
                            [&](const auto& entry) { return entry.second->matches(selector); });
  if (found == targets.end()) return Error(fmt::format("no target matches {}", Quote(selector)));
  std::shared_ptr<target> removed = found->second;
  control::Target view = removed->view();
  boost::system::error_code ignored;
  removed->listener.close(ignored);
  targets.erase(found);
  if (auto err = save()) return err;
  return view;
}

std::vector<control::Target> Daemon::Impl::List() {
  std::lock_guard lock(mu);
  return list();
}

std::vector<control::Target> Daemon::Impl::list() {
  std::vector<control::Target> views;
  views.reserve(targets.size());
  for (const auto& [hostname, t] : targets) views.push_back(t->view());
  std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.LocalPort < b.LocalPort; });
  return views;
}

Error Daemon::Impl::checkName(std::string_view name, const std::string& hostname) {
  if (parseInteger(name)) {
    return Error(fmt::format("name {} is a number, which would collide with a local port selector", Quote(name)));
  }
  // Names end up in the user's terminal, where these would be obeyed.
  if (HasControlCharacters(name)) return Error(fmt::format("name {} holds control characters", Quote(name)));
  for (const auto& [other_hostname, t] : targets) {
    if (t->name == name && other_hostname != hostname) {
      return Error(fmt::format("name {} is already used by another target", Quote(name)));
    }
  }
  return {};
}

Error Daemon::Impl::save() {
  state::State saved;
  saved.ControlPort = control_port.load();
  saved.Targets.reserve(targets.size());
  for (const auto& [hostname, t] : targets) saved.Targets.push_back(state::Target{t->hostname, t->name, t->port});
  std::sort(saved.Targets.begin(), saved.Targets.end(),
            [](const auto& a, const auto& b) { return a.LocalPort < b.LocalPort; });
  return state::Save(saved);
}

Error Daemon::Impl::persist() {
  std::lock_guard lock(mu);
  return save();
}

}  // namespace brenvo::daemon
