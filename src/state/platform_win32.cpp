#include "state/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace brenvo::state::platform {

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrLocked("file is locked");

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error withContext(std::string text, std::string_view context, bool not_exist, bool exist) {
  text = ReasonFromSentence(std::move(text));
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  if (not_exist) return Error(std::move(text), ErrNotExist);
  if (exist) return Error(std::move(text), ErrExist);
  return Error(std::move(text));
}

// Failures of the C runtime's descriptor functions (errno values).
Error crtError(int code, std::string_view context = {}) {
  return withContext(std::generic_category().message(code), context, code == ENOENT, code == EEXIST);
}

// Failures of Win32 calls (GetLastError values).
Error win32Error(DWORD code, std::string_view context = {}) {
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  const bool exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
  return withContext(std::system_category().message(static_cast<int>(code)), context, missing, exists);
}

// A failed open or read, worded as the C runtime words the common cases so
// that messages match its own open and read; other failures in the system's words.
Error readError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return crtError(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DIRECTORY:
      return crtError(EACCES);
    default:
      return win32Error(code);
  }
}

// Windows refuses to open a file while a rename replaces it, and to replace a
// file that another process has open without delete sharing (a client reading
// the state file while the daemon saves, or an editor or virus scanner). Both
// last milliseconds: `attempt` is repeated for up to two seconds while it
// fails with one of those errors. Returns its last result.
template <typename Attempt>
DWORD retryWhileReplaced(Attempt attempt) {
  constexpr DWORD kLimitMs = 2000;
  const ULONGLONG start = ::GetTickCount64();
  DWORD pause_ms = 1;
  for (;;) {
    const DWORD code = attempt();
    const bool transient = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!transient || ::GetTickCount64() - start >= kLimitMs) return code;
    ::Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 50);
  }
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The volume part of a path: "C:" or "\\server\share"; empty otherwise.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    std::size_t n = 2;
    while (n < path.size() && !isSeparator(path[n])) ++n;  // server
    if (n + 1 >= path.size()) return 0;
    ++n;
    while (n < path.size() && !isSeparator(path[n])) ++n;  // share
    return n;
  }
  return 0;
}

// Lexical cleaning with backslashes; the volume is kept as written.
std::string clean(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  std::string out(path.substr(0, volume));
  for (char& c : out) c = c == '/' ? '\\' : c;
  std::string_view rest = path.substr(volume);
  const bool rooted = !rest.empty() && isSeparator(rest.front());
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out.push_back('\\');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\\');
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

bool isDirectory(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string Getenv(const char* name) {
  const std::wstring wide_name = widen(name);
  const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
  value.resize(written);
  return narrow(value);
}

Result<std::string> UserConfigDir() {
  std::string app_data = Getenv("AppData");
  if (app_data.empty()) return Error("%AppData% is not defined");
  return app_data;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return clean(name);
  return clean(fmt::format("{}\\{}", dir, name));
}

std::string DirOf(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  std::size_t i = path.size();
  while (i > volume && !isSeparator(path[i - 1])) --i;
  const std::string_view dir = path.substr(volume, i - volume);
  if (dir.empty() && volume == 0) return ".";
  return clean(std::string(path.substr(0, volume)) + std::string(dir));
}

Result<std::string> ReadFile(const std::string& path) {
  const std::wstring wide = widen(path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD code = retryWhileReplaced([&] {
    // Full sharing, delete included, so that a save can rename its new file
    // over this one while it is read.
    handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return static_cast<DWORD>(ERROR_SUCCESS);
    const DWORD failure = ::GetLastError();
    // A directory is refused for good, not just while a save replaces it.
    return failure == ERROR_ACCESS_DENIED && isDirectory(path) ? static_cast<DWORD>(ERROR_DIRECTORY) : failure;
  });
  if (code != ERROR_SUCCESS) return readError(code);
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD failure = ::GetLastError();
      ::CloseHandle(handle);
      return readError(failure);
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  ::CloseHandle(handle);
  return content;
}

Error MakeDirs(const std::string& dir) {
  if (isDirectory(dir)) return {};
  const std::string parent = DirOf(dir);
  if (parent != dir) {
    if (Error err = MakeDirs(parent)) return err;
  }
  // Windows has no permission bits here: the directory inherits the ACL of
  // its parent, which under %AppData% is the user's own.
  if (!::CreateDirectoryW(widen(dir).c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (isDirectory(dir)) return {};
    return win32Error(code, fmt::format("mkdir {}", dir));
  }
  return {};
}

Result<File> CreateExclusive(const std::string& path) {
  int fd = -1;
  const errno_t code = ::_wsopen_s(&fd, widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                   _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (code != 0) return crtError(code, fmt::format("open {}", path));
  return File{fd, path};
}

Error WriteAll(const File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int n = ::_write(file.fd, bytes.data(), chunk);
    if (n < 0) return crtError(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error Sync(const File& file) {
  if (::_commit(file.fd) != 0) return crtError(errno);
  return {};
}

Error Close(const File& file) {
  if (::_close(file.fd) != 0) return crtError(errno, fmt::format("close {}", file.path));
  return {};
}

Result<File> OpenLocked(const std::string& path) {
  int fd = -1;
  const errno_t code =
      ::_wsopen_s(&fd, widen(path).c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (code != 0) return crtError(code, fmt::format("open {}", path));
  // The lock covers one byte far past any content, so that other processes
  // can still read what the holder wrote.
  OVERLAPPED where{};
  where.OffsetHigh = 0x40000000;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    const DWORD failure = ::GetLastError();
    ::_close(fd);
    if (failure == ERROR_LOCK_VIOLATION) {
      return Error(fmt::format("lock {}: {}", path, ErrLocked.message()), ErrLocked);
    }
    return win32Error(failure, fmt::format("lock {}", path));
  }
  return File{fd, path};
}

Error Overwrite(const File& file, std::string_view bytes) {
  if (::_chsize_s(file.fd, 0) != 0 || ::_lseeki64(file.fd, 0, SEEK_SET) != 0) return crtError(errno);
  return WriteAll(file, bytes);
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(widen(Join(dir, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return win32Error(::GetLastError(), fmt::format("open {}", dir));
  std::vector<std::string> names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

Error Rename(const std::string& from, const std::string& to) {
  const std::wstring wide_from = widen(from), wide_to = widen(to);
  const DWORD code = retryWhileReplaced([&] {
    const bool moved = ::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    return moved ? ERROR_SUCCESS : ::GetLastError();
  });
  if (code != ERROR_SUCCESS) return win32Error(code, fmt::format("rename {} {}", from, to));
  return {};
}

void Remove(const std::string& path) { ::DeleteFileW(widen(path).c_str()); }

// MOVEFILE_WRITE_THROUGH already waits until the rename is on disk.
void SyncDir(const std::string&) {}

}  // namespace brenvo::state::platform
