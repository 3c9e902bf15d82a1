// Test helper for Windows: raises a console control event (Ctrl+C or
// Ctrl+Break) on the console of another process, the only way to deliver one
// to a single program. Usage: brenvo-test-ctrl-event <process id> <event>.
// Exits with 0, or with the system's error code when the event was not raised.
#include <windows.h>

#include <cstdlib>

namespace {

BOOL WINAPI ignore(DWORD) { return TRUE; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return ERROR_INVALID_PARAMETER;
  const DWORD process = std::strtoul(argv[1], nullptr, 10);
  const DWORD event = std::strtoul(argv[2], nullptr, 10);
  FreeConsole();
  if (!AttachConsole(process)) return static_cast<int>(GetLastError());
  // The event reaches this process too, and must not end it before it exits.
  SetConsoleCtrlHandler(ignore, TRUE);
  if (!GenerateConsoleCtrlEvent(event, 0)) return static_cast<int>(GetLastError());
  return 0;
}
