#include "wine_prefix.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace brenvo::e2e {

namespace {

constexpr const char* kWineServer = "/usr/lib/wine/wineserver64";
constexpr const char* kWine = "/usr/lib/wine/wine64";
// Where Windows keeps the user's proxy settings, which WinHTTP reads, and
// those settings for direct connections: the settings' version, a change
// counter, the flags (1: direct), and empty proxy, bypass and script texts.
constexpr const char* kProxySettingsKey =
    "'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections'";
constexpr const char* kDirectConnectionSettings = "460000000000000001000000000000000000000000000000";

// Runs a shell command with its output in `log`. Wine's own background
// processes (wineserver, services) inherit the output, so it must not be a
// pipe that someone waits to see closed.
int runLogged(const std::string& command, const std::filesystem::path& log) {
  const int status = std::system((command + " >>'" + log.string() + "' 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string lastLines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

}  // namespace

WinePrefix::WinePrefix() {
  ::setenv("WINEPREFIX", path().c_str(), 1);
  ::setenv("WINEDEBUG", "-all", 1);
  // No desktop integration, no Mono or Gecko installer prompts in a test run.
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe=", 1);
}

// The server goes first; the directory follows with dir_.
WinePrefix::~WinePrefix() { runLogged(std::string(kWineServer) + " -k", "/dev/null"); }

std::string WinePrefix::Start() {
  const auto log = path().parent_path() / (path().filename().string() + ".log");
  // The first program in a new prefix sets it up, and part of that goes on in
  // background processes after it returns: a program started meanwhile finds
  // the prefix half made. Boot it and wait for every Wine process of it to
  // end before the server that the tests share starts.
  if (runLogged(std::string(kWine) + " wineboot --init", log) != 0) return "wineboot --init: " + lastLines(log);
  if (runLogged(std::string(kWineServer) + " -w", log) != 0) return "wineserver -w: " + lastLines(log);
  if (!std::filesystem::exists(path() / ".update-timestamp")) return "wineboot left the prefix unfinished";
  if (runLogged(std::string(kWineServer) + " -p", log) != 0) return "wineserver -p: " + lastLines(log);
  // Starts Wine's services; later programs start in a fraction of a second.
  if (runLogged(std::string(kWine) + " cmd /c exit", log) != 0) return "wine64 cmd /c exit: " + lastLines(log);
  // A user who set no proxy at all. (Wine's own default is automatic
  // detection, as Windows'; the tests of automatic configuration set it.)
  if (runLogged(std::string(kWine) + " reg add " + kProxySettingsKey +
                    " /v DefaultConnectionSettings /t REG_BINARY /d " + kDirectConnectionSettings + " /f",
                log) != 0) {
    return "wine64 reg add: " + lastLines(log);
  }
  std::filesystem::remove(log);
  return "";
}

std::filesystem::path WinePrefix::AppData() const {
  std::error_code ec;
  for (const auto& user : std::filesystem::directory_iterator(path() / "drive_c" / "users", ec)) {
    const auto roaming = user.path() / "AppData" / "Roaming";
    if (user.path().filename() != "Public" && std::filesystem::is_directory(roaming)) return roaming;
  }
  return {};
}

}  // namespace brenvo::e2e
