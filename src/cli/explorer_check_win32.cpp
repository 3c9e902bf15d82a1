#include "cli/explorer_check.h"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <cwchar>

namespace brenvo::cli {
namespace {

/// Closes a snapshot handle on every way out.
class SnapshotHandle {
 public:
  explicit SnapshotHandle(HANDLE handle) : handle_(handle) {}
  ~SnapshotHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  SnapshotHandle(const SnapshotHandle&) = delete;
  SnapshotHandle& operator=(const SnapshotHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

/// Finds the entry of process `pid` in the snapshot; false when it is absent.
bool findProcess(HANDLE snapshot, DWORD pid, PROCESSENTRY32W& entry) {
  entry = {};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot, &entry)) return false;
  do {
    if (entry.th32ProcessID == pid) return true;
  } while (Process32NextW(snapshot, &entry));
  return false;
}

}  // namespace

bool StartedFromFileExplorer() {
  SnapshotHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return false;

  PROCESSENTRY32W self;
  if (!findProcess(snapshot.get(), GetCurrentProcessId(), self)) return false;
  PROCESSENTRY32W parent;
  if (!findProcess(snapshot.get(), self.th32ParentProcessID, parent)) return false;
  return std::wcscmp(parent.szExeFile, L"explorer.exe") == 0;
}

}  // namespace brenvo::cli
