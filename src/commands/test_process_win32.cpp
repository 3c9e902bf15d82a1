// clang-format off
#include <windows.h>
// clang-format on

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "commands/test_home.h"
#include "commands/test_process.h"

namespace brenvo::commands {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& word : argv) {
    if (!line.empty()) line.push_back(L' ');
    line += quote(widen(word));
  }
  return line;
}

HANDLE openInheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a standard stream for a child");
  return handle;
}

// Starts `argv` with exactly these standard handles inherited (none when
// `streams` is empty), so that handles other threads open meanwhile (sockets
// of an in-process daemon, say) never leak into the child.
PROCESS_INFORMATION start(const std::vector<std::string>& argv, DWORD flags, std::vector<HANDLE> streams) {
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info.StartupInfo);
  std::vector<char> attributes;
  if (!streams.empty()) {
    info.StartupInfo.cb = sizeof(info);
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = streams[0];
    info.StartupInfo.hStdOutput = streams[1];
    info.StartupInfo.hStdError = streams[2];
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size);
    UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, streams.data(),
                              streams.size() * sizeof(HANDLE), nullptr, nullptr);
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring line = commandLine(argv);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(widen(argv[0]).c_str(), line.data(), nullptr, nullptr, !streams.empty(), flags,
                                      nullptr, nullptr, &info.StartupInfo, &process);
  const DWORD error = GetLastError();
  if (info.lpAttributeList != nullptr) DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!started) throw std::runtime_error(fmt::format("CreateProcessW failed for {}: error {}", argv[0], error));
  CloseHandle(process.hThread);
  return process;
}

// Waits for the process's end; its exit code, or nothing on a timeout.
std::optional<DWORD> exitCode(HANDLE process, std::chrono::milliseconds timeout) {
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace

struct Child::Process {
  HANDLE handle = nullptr;
  DWORD id = 0;
};

StopRequest Interrupt() { return {"Ctrl+C", CTRL_C_EVENT}; }

std::vector<StopRequest> StopRequests() { return {Interrupt(), {"Ctrl+Break", CTRL_BREAK_EVENT}}; }

Child::Child(std::vector<std::string> argv)
    : dir_(MakeTempDir("brenvo-cli-child")), process_(std::make_unique<Process>()) {
  // Children inherit whether Ctrl+C is ignored: let it through, as for a
  // program started from a console, whatever started this test.
  SetConsoleCtrlHandler(nullptr, FALSE);
  const HANDLE in = openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = openInheritable((dir_ / "out").c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = openInheritable((dir_ / "err").c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  PROCESS_INFORMATION started{};
  try {
    started = start(argv, CREATE_NO_WINDOW, {in, out, err});
  } catch (...) {
    for (HANDLE stream : {in, out, err}) CloseHandle(stream);
    throw;
  }
  for (HANDLE stream : {in, out, err}) CloseHandle(stream);
  process_->handle = started.hProcess;
  process_->id = started.dwProcessId;
}

Child::~Child() {
  if (process_->handle != nullptr) {
    TerminateProcess(process_->handle, 1);
    WaitForSingleObject(process_->handle, INFINITE);
    CloseHandle(process_->handle);
  }
  // The console host of the child may hold its streams a moment longer.
  Eventually([&] {
    std::error_code failed;
    std::filesystem::remove_all(dir_, failed);
    return !failed;
  });
}

// A console event reaches every process attached to one console, and a
// process can raise it only on its own console: a helper attaches to the
// child's console and raises it there.
Error Child::Stop(const StopRequest& request) const {
  if (process_->handle == nullptr) return Error(request.name + " not sent: the child has ended");
  PROCESS_INFORMATION helper = start(
      {BRENVO_CTRL_EVENT_BINARY, std::to_string(process_->id), std::to_string(request.code)}, DETACHED_PROCESS, {});
  const std::optional<DWORD> code = exitCode(helper.hProcess, std::chrono::seconds(30));
  if (!code) TerminateProcess(helper.hProcess, 1);
  CloseHandle(helper.hProcess);
  if (!code) return Error(request.name + " not sent: the helper hung");
  if (*code != 0) return Error(fmt::format("{} not sent: system error {}", request.name, *code));
  return {};
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (process_->handle == nullptr) return -1;
  std::optional<DWORD> code = exitCode(process_->handle, timeout);
  if (!code) {
    TerminateProcess(process_->handle, 1);
    WaitForSingleObject(process_->handle, INFINITE);
  }
  CloseHandle(process_->handle);
  process_->handle = nullptr;
  return code ? static_cast<int>(*code) : -1;
}

}  // namespace brenvo::commands
