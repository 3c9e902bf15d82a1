#include "commands/interrupt_signals.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace brenvo::commands {

struct InterruptSignals::State {
  sigset_t signals;
  sigset_t previous_mask;
  bool received = false;
};

namespace {

sigset_t interruptAndTerminate() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Blocking the signals (instead of installing a handler) keeps them pending
// for sigwait on this thread; the daemon's threads, started later, inherit the
// mask and so can never be interrupted themselves.
InterruptSignals::InterruptSignals() : state_(std::make_unique<State>()) {
  state_->signals = interruptAndTerminate();
  pthread_sigmask(SIG_BLOCK, &state_->signals, &state_->previous_mask);
}

InterruptSignals::~InterruptSignals() {
  // A second Ctrl+C during the close is still pending: unblocking would let it
  // kill the process after a clean close, so it is absorbed here.
  const timespec no_wait{0, 0};
  while (sigtimedwait(&state_->signals, nullptr, &no_wait) > 0 || errno == EINTR) {
  }
  pthread_sigmask(SIG_SETMASK, &state_->previous_mask, nullptr);
}

void InterruptSignals::Wait() {
  if (state_->received) return;
  int signal = 0;
  while (sigwait(&state_->signals, &signal) != 0) {
  }
  state_->received = true;
}

}  // namespace brenvo::commands
