// What differs by platform: where the state lives by default, and on Windows
// the refusal to run when the file explorer started the program.
#include <chrono>
#include <filesystem>

#include "scenario.h"

namespace brenvo::e2e {
namespace {

namespace fs = std::filesystem;

TEST_F(Scenario, StateLivesInTheUserConfigDirectoryByDefault) {
  env_.erase("BRENVO_PROXY_HOME");
  fs::path config_dir;
  if (OnWindows()) {
    config_dir = Windows().app_data;  // %AppData%
    ASSERT_FALSE(config_dir.empty()) << "the Wine prefix has no AppData folder";
  } else {
    config_dir = home_->path() / "config";
    env_["XDG_CONFIG_HOME"] = config_dir.string();
  }
  const fs::path state = config_dir / "brenvo-proxy" / "state.json";
  fs::remove(state);

  auto daemon = StartDaemon();
  const Outcome added = Cli({"add", Host("abcdefghijklmnopqrstuvwx"), "--name", "crypto"});
  EXPECT_EQ(added.out, "127.0.0.1:13370  crypto\n") << added.err;
  EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
  const std::string saved = testsupport::ReadFileOrDie(state);
  EXPECT_NE(saved.find("\"name\": \"crypto\""), std::string::npos) << saved;
  fs::remove_all(state.parent_path());
}

// The launcher starts the program with `args`, as the parent named `launcher`.
Outcome startedBy(const std::string& launcher, const std::vector<std::string>& args, const Scenario::Env& env) {
  std::vector<std::string> launched = {ProgramPath(Windows().exe)};
  launched.insert(launched.end(), args.begin(), args.end());
  return Run(WineCommand(Windows().launcher_dir / launcher, launched), env);
}

TEST_F(Scenario, StartedFromTheFileExplorerTheProgramRefusesAndWaits) {
  if (!OnWindows()) GTEST_SKIP() << "the file explorer is a Windows parent";
  const auto started = std::chrono::steady_clock::now();
  const Outcome refused = startedBy("explorer.exe", {"list"}, env_);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  EXPECT_EQ(refused.exit_code, 1);
  // The pause lets a user read the message before the window closes.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));

  // Any other parent runs the command as usual.
  const Outcome normal = startedBy("shell.exe", {"--version"}, env_);
  EXPECT_EQ(normal.out, "brenvo-proxy version v2.0.0\n");
  EXPECT_EQ(normal.err, "");
  EXPECT_EQ(normal.exit_code, 0);
}

}  // namespace
}  // namespace brenvo::e2e
