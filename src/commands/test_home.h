#pragma once
// Test helper: a private state directory for one test.
#include <cstdint>
#include <string>

namespace brenvo::commands {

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
  std::string statePath() const { return path_ + "/state.json"; }
  /// Replaces the state file's content byte for byte.
  void writeState(const std::string& content) const;

 private:
  std::string path_;
};

/// A loopback port on which nothing listens right now.
std::int64_t UnusedLoopbackPort();

}  // namespace brenvo::commands
