#include "commands/interrupt_signals.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace brenvo::commands {
namespace {

std::mutex g_mu;
std::condition_variable g_arrived_cv;
bool g_arrived = false;

bool isTerminate(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !isTerminate(event)) return FALSE;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_arrived = true;
  }
  g_arrived_cv.notify_all();
  // Windows ends the process as soon as the handler returns from a close,
  // log-off or shutdown event: hold it so the daemon can close first. The
  // process exits from the main thread meanwhile.
  if (isTerminate(event)) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct InterruptSignals::State {};

InterruptSignals::InterruptSignals() : state_(std::make_unique<State>()) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_arrived = false;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptSignals::~InterruptSignals() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

void InterruptSignals::Wait() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_arrived_cv.wait(lock, [] { return g_arrived; });
}

}  // namespace brenvo::commands
