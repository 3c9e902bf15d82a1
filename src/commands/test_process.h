#pragma once
// Test helper: the built program (or any executable) as a child process.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brenvo::commands {

/// The path of the built brenvo-proxy executable.
const char* ProgramPath();

/// A running child whose standard output and error go to files, so that they
/// can be read while it runs. Killed on destruction if still running.
class Child {
 public:
  /// Starts argv[0] (a path) with the remaining words; the environment is
  /// this process's.
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int signal) const;
  /// The exit status (128 + the signal number when a signal ended it), or -1
  /// when it had not ended within `timeout` (it is killed then).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs the built program with `args` to its end.
Finished RunProgram(const std::vector<std::string>& args);

/// Polls `condition` until it holds; false when `timeout` passes first.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace brenvo::commands
