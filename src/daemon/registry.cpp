// The registry's rules: add, rename, pin, remove, list, restore, and saving.
#include "daemon/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/quote.h"
#include "proxy/hostname.h"

namespace brenvo::daemon {

namespace {

// Registry operations that reach the registry after Close has emptied it
// would otherwise save an empty or partial registry over the state file that
// the next start is meant to restore.
Error shuttingDown() { return Error("the daemon is shutting down"); }

bool byPort(const control::Target& a, const control::Target& b) { return a.LocalPort < b.LocalPort; }

void closeListener(target& t) {
  boost::system::error_code ignored;
  t.listener.close(ignored);
  if (t.twin) t.twin->close(ignored);
}

// Said once per opened target: a tool that tries ::1 first (Windows'
// `localhost`) now waits for each connect to be refused before it falls back.
std::string servedOnIPv4Only(const target& t, const Error& why) {
  return fmt::format("{}: [::1]:{} is not available ({}); serving {} only", t.label(), t.port, why.message(),
                     control::LocalAddr(t.port));
}

}  // namespace

Result<control::AddResponse> Registry::Add(std::string_view hostname, std::string_view name, std::int64_t port) {
  auto normalized = proxy::NormalizeHostname(hostname);
  if (!normalized) return normalized.error();
  if (port != 0 && (port < 1 || port > 65535)) return Error(fmt::format("local port {} is out of range", port));
  std::optional<std::string> line;
  auto added = add(*normalized, name, port, line);
  // Logged once the lock is let go: nothing logs under it.
  if (line) effects_.log(*line);
  return added;
}

Result<control::AddResponse> Registry::add(const std::string& hostname, std::string_view name, std::int64_t port,
                                           std::optional<std::string>& line) {
  std::lock_guard lock(mu);
  if (closed_) return shuttingDown();

  if (auto found = targets.find(hostname); found != targets.end()) {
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
    if (auto err = checkName(name, hostname)) return err;
  }
  auto opened = open(hostname, std::string(name), port);
  if (!opened) return opened.error();
  std::shared_ptr<target> added = opened->opened;
  targets.emplace(added->hostname, added);
  if (auto err = save()) {
    closeListener(*added);
    targets.erase(added->hostname);
    return err;
  }
  if (opened->twin_missing) line = servedOnIPv4Only(*added, opened->twin_missing);
  return control::AddResponse{added->view(), false, opened->reassigned, port};
}

Result<control::Target> Registry::Remove(std::string_view selector) {
  std::lock_guard lock(mu);
  if (closed_) return shuttingDown();
  auto found = std::find_if(targets.begin(), targets.end(),
                            [&](const auto& entry) { return entry.second->matches(selector); });
  if (found == targets.end()) return Error(fmt::format("no target matches {}", Quote(selector)));
  std::shared_ptr<target> removed = found->second;
  control::Target view = removed->view();
  closeListener(*removed);
  targets.erase(found);
  if (auto err = save()) return err;
  return view;
}

std::vector<control::Target> Registry::List() {
  std::lock_guard lock(mu);
  return list();
}

// Runs as one job on the registry thread, like every registry operation, so
// an add request for a hostname cannot slip in between a restored target's
// open and its insertion: the add either ran before the restore (and the
// saved entry is then dropped as a duplicate) or runs after it (and finds the
// restored target).
void Registry::Restore(std::vector<state::Target> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.LocalPort < b.LocalPort; });
  for (const state::Target& entry : entries) {
    auto normalized = proxy::NormalizeHostname(entry.Hostname);
    if (!normalized) {
      effects_.log("dropping unusable target from the state file: " + normalized.error().message());
      continue;
    }
    // Logged once the lock is let go: nothing logs under it.
    for (const std::string& line : restoreEntry(*normalized, entry)) effects_.log(line);
  }
}

// A hand-edited file may list a hostname twice: the entry with the lowest
// saved port wins, and the later one is dropped before it binds anything.
std::vector<std::string> Registry::restoreEntry(const std::string& hostname, const state::Target& entry) {
  std::lock_guard lock(mu);
  if (auto found = targets.find(hostname); found != targets.end()) {
    return {fmt::format("dropping unusable target from the state file: {} is already registered on {}", Quote(hostname),
                        control::LocalAddr(found->second->port))};
  }
  auto opened = open(hostname, entry.Name, entry.LocalPort);
  if (!opened) return {fmt::format("{}: {}", proxy::ShortHostname(hostname), opened.error().message())};
  const target& restored = *opened->opened;
  targets.emplace(hostname, opened->opened);
  std::vector<std::string> lines;
  if (opened->reassigned) {
    lines.push_back(fmt::format("{}: local port {} was in use, now on {} \u2014 re-point your tool", restored.label(),
                                entry.LocalPort, restored.port));
  }
  if (opened->twin_missing) lines.push_back(servedOnIPv4Only(restored, opened->twin_missing));
  return lines;
}

Error Registry::Persist() {
  std::lock_guard lock(mu);
  return save();
}

void Registry::Close() {
  std::lock_guard lock(mu);
  for (auto& [hostname, t] : targets) closeListener(*t);
  targets.clear();
  closed_ = true;
}

std::string Registry::Label(const target& t) {
  std::lock_guard lock(mu);
  return t.label();
}

Result<Registry::Opened> Registry::open(const std::string& hostname, const std::string& name, std::int64_t requested) {
  auto bound = effects_.bind(requested, heldPorts());
  if (!bound) return bound.error();
  auto t = std::make_shared<target>(
      target{hostname, name, bound->port, std::move(bound->acceptor), std::move(bound->twin), nullptr});
  effects_.serve(t);
  return Opened{std::move(t), bound->reassigned, std::move(bound->twin_missing)};
}

std::set<std::int64_t> Registry::heldPorts() const {
  std::set<std::int64_t> held;
  for (const auto& [hostname, t] : targets) held.insert(t->port);
  return held;
}

std::vector<control::Target> Registry::list() const {
  std::vector<control::Target> views;
  views.reserve(targets.size());
  for (const auto& [hostname, t] : targets) views.push_back(t->view());
  std::sort(views.begin(), views.end(), byPort);
  return views;
}

Error Registry::checkName(std::string_view name, const std::string& hostname) const {
  if (ParseInteger(name)) {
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

Error Registry::save() {
  std::vector<state::Target> saved;
  saved.reserve(targets.size());
  for (const control::Target& view : list()) saved.push_back(state::Target{view.Hostname, view.Name, view.LocalPort});
  return effects_.save(std::move(saved));
}

}  // namespace brenvo::daemon
