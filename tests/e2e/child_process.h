#pragma once
// Runs the built binary as a user would: separate process, its own streams,
// an exit status, signals.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace brenvo::e2e {

struct Outcome {
  int exit_code = -1;  // -1 when killed by a signal or still running
  int signal = 0;
  std::string out;
  std::string err;
};

/// A child process with piped standard output and error (and standard input
/// from /dev/null). Environment: this process's, plus/over `env`.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);

  /// Whether the child has ended, without waiting; Wait then returns at once.
  bool Exited();

  /// Waits for the child to end (killing it after `limit`) and collects output.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  /// Output collected so far (reads what is available without blocking).
  const std::string& OutSoFar();
  const std::string& ErrSoFar();

  /// Waits until the error stream holds `text` or `limit` passes.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit);

 private:
  void drain(bool block_until_eof);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

/// Runs to completion and returns the outcome.
Outcome Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace brenvo::e2e
