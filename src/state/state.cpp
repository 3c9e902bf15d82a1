/*
 * Keeps the state as one JSON document on disk, located afresh from the environment on each load
 * or save. Loading decodes the file and takes a missing one as the zero state. Saving encodes the
 * state, writes and syncs it to a randomly named file in the same directory, then renames that
 * over the old one, so a reader finds either the old document or the new. Errors gain a prefix for
 * the failed step on their way up.
 */
#include "state/state.h"

#include <fmt/format.h>

#include <cstdint>
#include <random>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "state/file.h"
#include "state/platform.h"

namespace brenvo::state {

namespace {

constexpr std::string_view kHomeVariable = "BRENVO_PROXY_HOME";
constexpr std::string_view kDirName = "brenvo-proxy";
constexpr std::string_view kFileName = "state.json";
constexpr int kTempAttempts = 10000;

// An empty name is left out, and decoding leaves an absent name empty, so a saved state reads back
// equal.
std::string encode(const State& state) {
  json::Writer w("  ");
  w.BeginObject();
  w.Key("controlPort");
  w.Int(state.ControlPort);
  w.Key("targets");
  w.BeginArray();
  for (const Target& t : state.Targets) {
    w.BeginObject();
    w.Key("hostname");
    w.String(t.Hostname);
    if (!t.Name.empty()) {
      w.Key("name");
      w.String(t.Name);
    }
    w.Key("localPort");
    w.Int(t.LocalPort);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.text() + "\n";
}

// The field number is the key's position in the list, so the list and the switch must keep the
// same order: 0 is hostname, 1 name, 2 localPort.
Error readTarget(const json::Value& value, Target& out) {
  return json::ReadObject(value, {"hostname", "name", "localPort"}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::ReadString(v, "hostname", out.Hostname);
      case 1: return json::ReadString(v, "name", out.Name);
      default: return json::ReadInt(v, "localPort", out.LocalPort);
    }
  });
}

Error readTargets(const json::Value& value, std::vector<Target>& out) {
  if (value.kind != json::Kind::kArray) return json::WrongType("targets", "an array", value);
  std::vector<Target> targets(value.elements.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (Error err = readTarget(value.elements[i], targets[i])) return err;
  }
  out = std::move(targets);
  return {};
}

// Unlike a request body, the file must hold one JSON value and nothing else.
Result<State> decode(std::string_view content) {
  auto doc = json::Read(content);
  if (!doc.ok()) return doc.error();
  if (!json::IsSpaceOnly(content.substr(doc->end))) {
    return Error(fmt::format("unexpected content after the JSON value at byte {}", doc->end));
  }
  State state;
  Error err = json::ReadObject(doc->value, {"controlPort", "targets"}, [&](std::size_t field, const json::Value& v) {
    if (field == 0) return json::ReadInt(v, "controlPort", state.ControlPort);
    return readTargets(v, state.Targets);
  });
  if (err) return err;
  return state;
}

// Each thread seeds its own generator once, so concurrent saves need no lock. The suffix runs from
// 0 to 4294967295 in plain digits.
std::string tempName() {
  thread_local std::mt19937 random{std::random_device{}()};
  return fmt::format("{}.{}", kFileName, static_cast<std::uint32_t>(random()));
}

// Only a name already taken is worth another try; a different failure would most likely repeat, so
// it ends the loop at once.
Result<platform::File> createTemp(const std::string& dir) {
  Error last;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto file = platform::CreateExclusive(platform::Join(dir, tempName()));
    if (file.ok()) return file;
    last = file.error();
    if (!Is(last, platform::ErrExist)) break;
  }
  return Wrap("create temporary state file", last);
}

// Removes the temporary file's path on every way out of Save, unless the
// rename has already moved the file to its place.
class TempPathGuard {
 public:
  explicit TempPathGuard(std::string path) : path_(std::move(path)) {}
  ~TempPathGuard() {
    if (!released_) platform::Remove(path_);
  }
  TempPathGuard(const TempPathGuard&) = delete;
  TempPathGuard& operator=(const TempPathGuard&) = delete;
  void release() { released_ = true; }

 private:
  std::string path_;
  bool released_ = false;
};

}  // namespace

// Takes over the descriptor and closes it on every path, so callers must not use it again. The
// sync comes before the caller's rename, or a crash could leave the final name on content not yet
// on disk.
Error writeAndClose(const platform::File& file, std::string_view bytes) {
  if (Error err = platform::WriteAll(file, bytes)) {
    static_cast<void>(platform::Close(file));  // the write's error is the one worth reporting
    return Wrap(fmt::format("write {}", file.path), err);
  }
  if (Error err = platform::Sync(file)) {
    static_cast<void>(platform::Close(file));  // the sync's error is the one worth reporting
    return Wrap(fmt::format("sync {}", file.path), err);
  }
  return platform::Close(file);
}

Result<std::string> Dir() {
  // Getenv needs a terminated C string; data() gives one because the view spans a whole literal.
  std::string home = platform::Getenv(kHomeVariable.data());
  if (!home.empty()) return home;
  auto config = platform::UserConfigDir();
  if (!config.ok()) return Wrap("locate config directory", config.error());
  return platform::Join(*config, kDirName);
}

Result<std::string> Path() {
  auto dir = Dir();
  if (!dir.ok()) return dir.error();
  return platform::Join(*dir, kFileName);
}

Result<State> Load() {
  auto path = Path();
  if (!path.ok()) return path.error();
  auto content = platform::ReadFile(*path);
  if (!content.ok()) {
    if (Is(content.error(), platform::ErrNotExist)) return State{};
    return Wrap(fmt::format("read {}", *path), content.error());
  }
  auto state = decode(*content);
  if (!state.ok()) return Wrap(fmt::format("parse {}", *path), state.error());
  return state;
}

Error Save(const State& state) {
  auto path = Path();
  if (!path.ok()) return path.error();
  // Taken from the cleaned path, not from Dir(), whose result may still hold parts such as
  // rel/../other.
  const std::string dir = platform::DirOf(*path);
  if (Error err = platform::MakeDirs(dir)) return Wrap(fmt::format("create {}", dir), err);

  const std::string bytes = encode(state);

  auto temp = createTemp(dir);
  if (!temp.ok()) return temp.error();
  // Declared once the file exists and destroyed after writeAndClose has closed it, since Windows
  // refuses to delete a file that is open without delete sharing.
  TempPathGuard guard(temp->path);
  if (Error err = writeAndClose(*temp, bytes)) return err;
  if (Error err = platform::Rename(temp->path, *path)) return Wrap(fmt::format("write {}", *path), err);
  guard.release();
  // Makes the rename itself durable; the new content is in place either way.
  platform::SyncDir(dir);
  return {};
}

}  // namespace brenvo::state
