/*
 * Splits the wide command line and converts each word to UTF-8, falling back to argv's own bytes
 * when the split fails.
 */
#include "commands/program_args.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace brenvo::commands {
namespace {

std::string toUtf8(const wchar_t* wide) {
  // Length -1 makes the size include the terminating NUL: "é" gives 3, an empty word 1 and a
  // failure 0; the last two return an empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(toUtf8(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace brenvo::commands
