/*
 * Builds command lines and paths for the program under test from one process-wide optional: empty
 * means the Linux binary, set means the Windows executable behind Wine. Each call looks at it
 * afresh, so UseWindowsBuild has to come before the first command.
 */
#include "program.h"

#include <optional>

namespace brenvo::e2e {
namespace {

std::optional<WindowsBuild>& windowsBuild() {
  static std::optional<WindowsBuild> build;
  return build;
}

}  // namespace

void UseWindowsBuild(const WindowsBuild& build) { windowsBuild() = build; }

bool OnWindows() { return windowsBuild().has_value(); }

const WindowsBuild& Windows() { return *windowsBuild(); }

std::vector<std::string> WineCommand(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> command = {"/usr/lib/wine/wine64", exe.string()};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<std::string> ProgramCommand(const std::vector<std::string>& args) {
  if (OnWindows()) return WineCommand(Windows().exe, args);
  std::vector<std::string> command = {BRENVO_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string ProgramPath(const std::filesystem::path& path) {
  if (!OnWindows()) return path.string();
  // The path is made absolute first, since "Z:" without a following slash means that drive's
  // current directory.
  std::string windows = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

}  // namespace brenvo::e2e
