/*
 * Implements the state directory's file services on POSIX calls. Failures pass through
 * systemError, which turns errno into text and attaches the sentinel that callers test for;
 * OpenLocked attaches ErrLocked itself. Paths are cleaned as text alone, without asking the file
 * system, and MakeDirs depends on that to climb from a directory to its parents. A File is a plain
 * descriptor number with a path and closes nothing by itself, so whoever receives one from
 * CreateExclusive or OpenLocked must pass it to Close.
 */
#include "state/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace brenvo::state::platform {

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrLocked("file is locked");

namespace {

// The system's text for an errno value, lower-cased to read as our own
// messages do, tied to a sentinel where callers branch on it.
Error systemError(int code, std::string_view context = {}) {
  std::string text = std::generic_category().message(code);
  text = LowerFirst(std::move(text));
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  if (code == ENOENT) return Error(std::move(text), ErrNotExist);
  if (code == EEXIST) return Error(std::move(text), ErrExist);
  return Error(std::move(text));
}

// stat follows symbolic links, so a link to a directory counts as one.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Lexical cleaning of a slash-separated path.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes size() itself: a path ending in a slash gives one last empty part, which is
  // skipped. "/a/./b/../c/" leaves the parts a and c and comes out as "/a/c".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it unless that is itself a kept "..": "../../a" stays as it
      // is. With nothing left to remove, a rooted path drops it, so "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // Parts can cancel out entirely, as in "a/..", which is the current directory.
  return out.empty() ? "." : out;
}

}  // namespace

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Result<std::string> UserConfigDir() {
  // A relative $XDG_CONFIG_HOME is invalid by the base-directory rules and is
  // ignored like an unset one.
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = Getenv("HOME");
  if (home.empty()) return Error("neither an absolute $XDG_CONFIG_HOME nor $HOME is defined");
  return Join(home, ".config");
}

std::string Join(std::string_view dir, std::string_view name) {
  // Joining with an empty `dir` would put a slash in front and turn a relative name into an
  // absolute one.
  if (dir.empty()) return clean(name);
  return clean(fmt::format("{}/{}", dir, name));
}

std::string DirOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the piece to clean, so that "/a" gives "/" and not ".". For "/a/b", "/a/"
  // is cleaned to "/a".
  return clean(path.substr(0, slash + 1));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError(errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return systemError(code);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Error MakeDirs(const std::string& dir) {
  if (isDirectory(dir)) return {};
  if (exists(dir)) return systemError(ENOTDIR, fmt::format("mkdir {}", dir));
  const std::string parent = DirOf(dir);
  // DirOf returns "/" and "." unchanged, which ends the recursion when no existing directory was
  // met on the way up.
  if (parent != dir) {
    if (Error err = MakeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Taken before isDirectory, whose stat call may replace errno.
    const int code = errno;
    // Another process may have made it meanwhile; only a directory will do.
    if (isDirectory(dir)) return {};
    return systemError(code, fmt::format("mkdir {}", dir));
  }
  return {};
}

Result<File> CreateExclusive(const std::string& path) {
  // O_EXCL makes a taken name fail with EEXIST, which systemError ties to ErrExist.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return systemError(errno, fmt::format("open {}", path));
  return File{fd, path};
}

Error WriteAll(const File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError(errno);
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error Sync(const File& file) {
  if (::fsync(file.fd) != 0) return systemError(errno);
  return {};
}

Error Close(const File& file) {
  // Retrying close after EINTR could close a descriptor reused by another
  // thread: on Linux the descriptor is released whatever close returns.
  if (::close(file.fd) != 0) return systemError(errno, fmt::format("close {}", file.path));
  return {};
}

Result<File> OpenLocked(const std::string& path) {
  // Opened without O_TRUNC because the lock is not yet held: a caller about to be refused must not
  // wipe the port that the holder published.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return systemError(errno, fmt::format("open {}", path));
  // flock, not fcntl locks: these belong to the open file, so a second open
  // in the same process is refused too, and closing another descriptor of
  // the file does not drop the lock.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EINTR) continue;
    ::close(fd);
    if (code == EWOULDBLOCK) return Error(fmt::format("lock {}: {}", path, ErrLocked.message()), ErrLocked);
    return systemError(code, fmt::format("lock {}", path));
  }
  return File{fd, path};
}

Error Overwrite(const File& file, std::string_view bytes) {
  // Truncating does not move the file offset. After "0\n" it stands at 2, and without the seek the
  // next content would start there, behind two zero bytes.
  if (::ftruncate(file.fd, 0) != 0 || ::lseek(file.fd, 0, SEEK_SET) != 0) return systemError(errno);
  return WriteAll(file, bytes);
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return systemError(errno, fmt::format("open {}", dir));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The name is copied, since the entry's memory may be reused by the next readdir.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError(errno, fmt::format("rename {} {}", from, to));
  return {};
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

void SyncDir(const std::string& dir) {
  // A directory cannot be opened for writing; a read-only descriptor is what fsync gets here.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace brenvo::state::platform
