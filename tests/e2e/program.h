#pragma once
// The program the end-to-end tests drive: the Linux build, or the Windows
// build run under Wine in the same sandbox.
#include <filesystem>
#include <string>
#include <vector>

namespace brenvo::e2e {

/// Where the Windows build lives, when the tests drive it.
struct WindowsBuild {
  std::filesystem::path exe;           // brenvo-proxy.exe
  std::filesystem::path launcher_dir;  // holds the test launchers explorer.exe and shell.exe
  std::filesystem::path app_data;      // the Linux path of the Wine user's %AppData%
};

/// Makes every test drive `build` under Wine instead of the Linux binary.
void UseWindowsBuild(const WindowsBuild& build);

/// Whether the tests drive the Windows build.
bool OnWindows();

/// The Windows build in use (only when OnWindows()).
const WindowsBuild& Windows();

/// The command line that runs the program with `args`.
std::vector<std::string> ProgramCommand(const std::vector<std::string>& args);

/// The command line that runs the Windows program `exe` with `args` under Wine.
std::vector<std::string> WineCommand(const std::filesystem::path& exe, const std::vector<std::string>& args);

/// `path` as the program sees it: unchanged on Linux, through Wine's Z: drive
/// on Windows ("/tmp/x" becomes "Z:\tmp\x").
std::string ProgramPath(const std::filesystem::path& path);

}  // namespace brenvo::e2e
