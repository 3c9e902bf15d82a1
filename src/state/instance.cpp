/*
 * Keeps one daemon per state directory through a lock on daemon.lock, and uses that file's content
 * to pass on the control port. LockInstance takes the lock and resets the port to 0, the holder
 * then calls Publish with the real one, and another process reads it with PublishedControlPort
 * without needing the lock. RemoveStaleTemporaries relies on the caller holding the lock.
 */
#include "state/instance.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "state/state.h"

namespace brenvo::state {

const Error ErrInstanceLocked("another daemon holds the state directory");

namespace {

constexpr std::string_view kLockName = "daemon.lock";
constexpr std::string_view kTempPrefix = "state.json.";

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

InstanceLock::~InstanceLock() {
  // A destructor has no one to tell; the descriptor, and with it the lock,
  // is released even when close reports an error.
  if (file_.fd >= 0) static_cast<void>(platform::Close(file_));
}

Error InstanceLock::Publish(std::int64_t control_port) {
  if (Error err = platform::Overwrite(file_, fmt::format("{}\n", control_port))) {
    return Wrap(fmt::format("write {}", file_.path), err);
  }
  return {};
}

Result<std::string> LockPath() {
  auto dir = Dir();
  if (!dir.ok()) return dir.error();
  return platform::Join(*dir, kLockName);
}

Result<InstanceLock> LockInstance() {
  auto dir = Dir();
  if (!dir.ok()) return dir.error();
  if (Error err = platform::MakeDirs(*dir)) return Wrap(fmt::format("create {}", *dir), err);
  const std::string path = platform::Join(*dir, kLockName);
  auto file = platform::OpenLocked(path);
  if (!file.ok()) {
    // Only a held lock gets the sentinel as its cause; a failed open, for instance, goes back
    // unchanged.
    if (!Is(file.error(), platform::ErrLocked)) return file.error();
    return Error(fmt::format("{}: {}", path, ErrInstanceLocked.message()), ErrInstanceLocked);
  }
  // From here the lock object owns the descriptor, so a failing Publish below closes the file and
  // gives the directory up again.
  InstanceLock lock(std::move(file).value());
  // A port an earlier holder published is no longer true.
  if (Error err = lock.Publish(0)) return err;
  return lock;
}

std::int64_t PublishedControlPort() {
  auto path = LockPath();
  if (!path.ok()) return 0;
  auto content = platform::ReadFile(*path);
  if (!content.ok()) return 0;
  std::int64_t port = 0;
  const char* end = content->data() + content->size();
  // Parsing stops at the newline: "8443\n" gives 8443. "0\n", an empty file and 70000 all end as
  // 0.
  auto [at, ec] = std::from_chars(content->data(), end, port);
  if (ec != std::errc() || at == content->data() || port <= 0 || port > 65535) return 0;
  return port;
}

void RemoveStaleTemporaries() {
  auto dir = Dir();
  if (!dir.ok()) return;
  auto names = platform::ListDir(*dir);
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    const std::string_view view = name;
    // "state.json.123" goes; "state.json.12a" and a bare "state.json." stay.
    if (view.substr(0, kTempPrefix.size()) == kTempPrefix && isDigits(view.substr(kTempPrefix.size()))) {
      platform::Remove(platform::Join(*dir, name));
    }
  }
}

}  // namespace brenvo::state
