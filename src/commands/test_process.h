#pragma once
// Test helper: the built program (or any executable) as a child process, the
// same on every platform (test_process_posix.cpp, test_process_win32.cpp).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace brenvo::commands {

/// The path of the built brenvo-proxy executable.
const char* ProgramPath();

/// A way to ask a running program to stop from outside, as a user or the
/// system does.
struct StopRequest {
  std::string name;  // for messages: "SIGINT", "Ctrl+C", ...
  int code = 0;      // the signal number, or the console control event
};

/// The interrupt: SIGINT, or Ctrl+C on Windows.
StopRequest Interrupt();

/// Every stop request the program must obey: SIGINT and SIGTERM, or Ctrl+C
/// and Ctrl+Break on Windows.
std::vector<StopRequest> StopRequests();

/// A running child whose standard output and error go to files, so that they
/// can be read while it runs; its standard input is empty. On Windows it has
/// a console of its own (without a window), so that console events sent to
/// it reach nothing else. Killed on destruction if still running.
class Child {
 public:
  /// Starts argv[0] (a path) with the remaining words; the environment is
  /// this process's.
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Sends `request` to the child; fails when the system would not send it.
  Error Stop(const StopRequest& request) const;
  /// The exit status (on POSIX systems 128 + the signal number when a signal
  /// ended it), or -1 when it had not ended within `timeout` (it is killed then).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Out() const;
  std::string Err() const;

 private:
  struct Process;  // the system's handle on the running child

  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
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
