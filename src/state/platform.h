#pragma once
// The file-system and environment services the state file needs, one
// implementation per platform (platform_posix.cpp, platform_win32.cpp).
// Paths are UTF-8 text. Failures carry the operation and path in their
// message unless noted, so that a caller's context reads well around them.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brenvo::state::platform {

/// Cause of a failure because a path does not exist (test with brenvo::is).
extern const Error ErrNotExist;
/// Cause of a failure because a path exists already (test with brenvo::is).
extern const Error ErrExist;
/// Cause of a failure because another open file holds a lock (test with brenvo::is).
extern const Error ErrLocked;

/// The value of an environment variable; empty when it is unset.
std::string Getenv(const char* name);

/// The user's configuration directory; fails with a short cause when the
/// platform cannot tell it (the caller adds "locate config directory").
Result<std::string> UserConfigDir();

/// `dir` and `name` joined by the separator, cleaned lexically: repeated
/// separators, "." and ".." elements and a trailing separator are resolved.
std::string Join(std::string_view dir, std::string_view name);

/// The directory part of a cleaned path ("." when there is none).
std::string DirOf(std::string_view path);

/// The whole content of a file. A missing file or directory fails with a
/// cause that is ErrNotExist. The message is the system's alone.
Result<std::string> ReadFile(const std::string& path);

/// Creates `dir` and its missing parents, owner-only where the platform has
/// permissions. An existing directory is fine.
Error MakeDirs(const std::string& dir);

/// An open file descriptor and the path it was opened at (for messages).
struct File {
  int fd = -1;
  std::string path;
};

/// Creates a new file for writing, owner read/write only, never opening an
/// existing one: a taken name fails with a cause that is ErrExist.
Result<File> CreateExclusive(const std::string& path);

/// Writes every byte. The message is the system's alone.
Error WriteAll(const File& file, std::string_view bytes);

/// Flushes the file's content to stable storage. The message is the system's alone.
Error Sync(const File& file);

/// Closes the descriptor, also on failure ("close <path>: ...").
Error Close(const File& file);

/// Opens a file for reading and writing, creating it owner-only when missing,
/// and takes an exclusive lock on it without waiting. The lock lasts until the
/// file is closed. A lock held through another open of the file, in this
/// process or another, fails with a cause that is ErrLocked.
Result<File> OpenLocked(const std::string& path);

/// Replaces the whole content of an open file. The message is the system's alone.
Error Overwrite(const File& file, std::string_view bytes);

/// The names of a directory's entries, "." and ".." left out.
Result<std::vector<std::string>> ListDir(const std::string& dir);

/// Renames `from` to `to`, replacing `to` in one step.
Error Rename(const std::string& from, const std::string& to);

/// Removes a file; failures are ignored.
void Remove(const std::string& path);

/// Flushes a directory's entries (a rename in it) to stable storage where the
/// platform needs and allows it; best effort.
void SyncDir(const std::string& dir);

}  // namespace brenvo::state::platform
