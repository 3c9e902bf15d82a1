// The state file's bytes through the real load path: each input is written as
// the state file of a private state directory (never the user's) and loaded
// with state::Load. A state that loads must also save and load back equal,
// since the daemon rewrites the file from what it loaded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "state/state.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, std::string_view bytes) {
  std::fprintf(stderr, "state_file_fuzzer: %s\nfile (%zu bytes): %.*s\n", what.c_str(), bytes.size(),
               static_cast<int>(bytes.size()), bytes.data());
  std::abort();
}

// Memory-backed when the system has /dev/shm: a save flushes to stable
// storage, which a disk would make slow.
fs::path scratchRoot() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// The private state directory, made once and removed at exit. Load and Save
// find it through BRENVO_PROXY_HOME, as the daemon would. Never destroyed, so
// that the exit handler still finds it.
const fs::path& stateDir() {
  static const fs::path* const dir = [] {
    std::string pattern = (scratchRoot() / "state_file_fuzzer.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("state_file_fuzzer: mkdtemp");
      std::abort();
    }
    setenv("BRENVO_PROXY_HOME", pattern.c_str(), 1);
    return new fs::path(pattern);
  }();
  return *dir;
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "state_file_fuzzer: cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)stateDir();
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(stateDir(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  writeFile(stateDir() / "state.json", bytes);

  auto loaded = brenvo::state::Load();
  if (!loaded.ok()) {
    if (loaded.error().message().rfind("parse ", 0) != 0) fail("a load failed other than to parse", bytes);
    return 0;
  }
  if (brenvo::Error err = brenvo::state::Save(*loaded)) fail("save failed: " + err.message(), bytes);
  auto reloaded = brenvo::state::Load();
  if (!reloaded.ok()) fail("the saved state does not load: " + reloaded.error().message(), bytes);
  if (!(*reloaded == *loaded)) fail("the saved state loads as another state", bytes);
  return 0;
}
