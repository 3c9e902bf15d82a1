#pragma once
// Test helpers: a private state directory for one test, scratch directories
// and free loopback ports.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenvo::commands {

/// A new, empty directory under the system's temporary directory whose name
/// starts with `prefix`. The caller removes it.
std::filesystem::path MakeTempDir(std::string_view prefix);

/// A fresh temporary directory that BRENVO_PROXY_HOME names while it exists,
/// so that the daemon, the client commands and child processes all find the
/// same state file. Removed with its content afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string StatePath() const;
  /// Replaces the state file's content byte for byte.
  void WriteState(const std::string& content) const;

 private:
  std::string path_;
};

/// A loopback port on which nothing listens right now.
std::int64_t UnusedLoopbackPort();

}  // namespace brenvo::commands
