#pragma once
// The interrupt and terminate signals, held for the whole life of a daemon.
#include <memory>

namespace brenvo::commands {

/// While it exists, the interrupt signal (Ctrl+C, and Ctrl+Break on Windows)
/// and the terminate signal (and on Windows closing the console, logging off
/// and shutting down) no longer end the process: they are kept for Wait().
/// Signals that arrive after the first one are absorbed. Destroying it
/// restores the default reaction.
///
/// On POSIX systems create it before any thread that must not receive these
/// signals is started: threads inherit the blocked signal mask.
class InterruptSignals {
 public:
  InterruptSignals();
  ~InterruptSignals();
  InterruptSignals(const InterruptSignals&) = delete;
  InterruptSignals& operator=(const InterruptSignals&) = delete;

  /// Returns once the first interrupt or terminate signal has arrived (at
  /// once when one has arrived already).
  void Wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brenvo::commands
