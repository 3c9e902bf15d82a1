/*
 * Reads, sets and removes environment variables whose names and values are UTF-8 text, with one
 * set of functions for Windows and another for POSIX. On Windows the texts pass through UTF-16 for
 * the wide calls; elsewhere the bytes go to the C library unchanged. ScopedEnv sits on top of
 * these functions, so objects for the same name must end in reverse order of creation, or an older
 * value comes back too late.
 */
#include "environment.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace brenvo::testsupport {

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  // This call has no output buffer and only measures. The size is explicit, so n counts no
  // terminator: the two bytes of "é" give 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

// The CRT keeps its own copy of the environment beside the process's: both are
// set, so that getenv and the Win32 calls (and child processes) agree.
std::optional<std::string> GetEnv(const std::string& name) {
  const wchar_t* value = _wgetenv(wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

void SetEnv(const std::string& name, const std::string& value) {
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void UnsetEnv(const std::string& name) {
  // The CRT removes a variable when it is given an empty value.
  _wputenv_s(wide(name).c_str(), L"");
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}
#else
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }
#endif

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(GetEnv(name_)) {
  // saved_ already holds the earlier value here, read in the initializer list before anything
  // changes.
  if (value) {
    SetEnv(name_, *value);
  } else {
    UnsetEnv(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    SetEnv(name_, *saved_);
  } else {
    UnsetEnv(name_);
  }
}

}  // namespace brenvo::testsupport
