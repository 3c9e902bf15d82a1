// What the user sees of help, version, suggestions and shell completion.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "golden_help.h"
#include "scenario.h"

namespace brenvo::e2e {
namespace {

TEST_F(Scenario, HelpVersionAndSuggestions) {
  const std::string runHelp = testsupport::RunHelp();
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
  } cases[] = {
      {{}, testsupport::RootHelp(), "", 0},
      {{"--help"}, testsupport::RootHelp(), "", 0},
      {{"help"}, testsupport::RootHelp(), "", 0},
      {{"run", "--help"}, runHelp, "", 0},
      {{"help", "run"}, runHelp, "", 0},
      {{"--version"}, "brenvo-proxy version v2.0.0\n", "", 0},
      {{"-v"}, "brenvo-proxy version v2.0.0\n", "", 0},
      {{"-v", "-h"}, testsupport::RootHelp(), "", 0},
      {{"run", "--version"}, "", "brenvo-proxy: unknown flag: --version\n", 1},
      {{"lst"}, "", "brenvo-proxy: unknown command \"lst\" for \"brenvo-proxy\"\n\nDid you mean this?\n\tlist\n\n", 1},
      {{"RUN"}, "", "brenvo-proxy: unknown command \"RUN\" for \"brenvo-proxy\"\n\nDid you mean this?\n\trun\n\n", 1},
      {{"list", "extra"}, "", "brenvo-proxy: unknown command \"extra\" for \"brenvo-proxy list\"\n", 1},
  };
  for (const auto& c : cases) {
    const Outcome o = Cli(c.args);
    std::string typed;
    for (const auto& w : c.args) typed += " " + w;
    EXPECT_EQ(o.out, c.out) << "$ brenvo-proxy" << typed;
    EXPECT_EQ(o.err, c.err) << "$ brenvo-proxy" << typed;
    EXPECT_EQ(o.exit_code, c.exit_code) << "$ brenvo-proxy" << typed;
  }

  const Outcome topic = Cli({"help", "nope"});
  EXPECT_EQ(topic.exit_code, 0);
  EXPECT_EQ(topic.out, "");
  EXPECT_EQ(topic.err.rfind("Unknown help topic [`nope`]\nUsage:\n  brenvo-proxy [command]\n", 0), 0u) << topic.err;
}

// Runs `argv` on a new terminal of its own (its controlling terminal and
// standard streams, so that bash edits lines with readline), types `keys` into
// it and returns what it wrote to the terminal until it exited.
std::string typeOnTerminal(const std::vector<std::string>& argv, const std::string& keys, const Scenario::Env& env) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    if (terminal >= 0) ::close(terminal);
    return "";
  }
  const std::string side = ::ptsname(terminal);
  std::vector<std::string> args_storage = argv;
  std::vector<std::string> env_storage;
  for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : args_storage) args.push_back(a.data());
  for (auto& e : env_storage) envp.push_back(e.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);

  // A new session that opens the terminal gets it as its controlling one.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, side.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    ::close(terminal);
    return "";
  }

  // The keys wait in the terminal's input queue until bash reads them, so
  // they need no pacing; they are far fewer than the queue holds.
  EXPECT_EQ(::write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{terminal, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "bash still runs after 60 s; it showed:\n" << shown;
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n > 0) {
      shown.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: nothing holds the terminal open any more
    }
  }
  ::waitpid(pid, nullptr, 0);
  ::close(terminal);
  return shown;
}

// Readline's key that reports the line being edited and empties it.
constexpr char kReportLine[] = "\x14";  // Ctrl+T

// For each of `lines`: types it into an interactive bash, presses Tab, and
// returns the line as completion left it. `setup` runs first, as a ~/.bashrc
// would.
std::vector<std::string> completedByBash(const std::filesystem::path& dir, const std::string& setup,
                                         const std::vector<std::string>& lines, const Scenario::Env& env) {
  const std::filesystem::path rc = dir / "bashrc";
  testsupport::WriteFileOrDie(rc, "PS1='$ '\n" + setup +
                                      "\n__report_line() { printf '<line>%s</line>\\n' \"$READLINE_LINE\"; "
                                      "READLINE_LINE=''; READLINE_POINT=0; }\n"
                                      "bind -x '\"\\C-t\": __report_line'\n");
  std::string keys;
  for (const auto& line : lines) keys += line + "\t" + kReportLine + "\n";
  keys += "exit\n";
  const std::string shown = typeOnTerminal({"bash", "--noprofile", "--rcfile", rc.string(), "-i"}, keys, env);

  std::vector<std::string> completed;
  for (std::size_t at = shown.find("<line>"); at != std::string::npos; at = shown.find("<line>", at)) {
    at += 6;
    const std::size_t end = shown.find("</line>", at);
    if (end == std::string::npos) break;
    completed.push_back(shown.substr(at, end - at));
  }
  EXPECT_EQ(completed.size(), lines.size()) << "bash showed:\n" << shown;
  return completed;
}

TEST_F(Scenario, BashCompletesTheProgramUnderAnyPathWithQuotedTargetNames) {
  SKIP_ON_WINDOWS("the shell there is PowerShell");
  const std::filesystem::path binary = BRENVO_BINARY;
  const std::string binary_dir = binary.parent_path().string();
  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx"), "--name", "two words"}).exit_code, 0);
  ASSERT_EQ(Cli({"add", Host("cdefghijklmnopqrstuvwxyz"), "--name", "web:8080"}).exit_code, 0);

  // bash-completion loads a completion file on the first Tab for a command
  // named like the file; the directory stands for the system's.
  const std::filesystem::path data = home_->path() / "share";
  std::filesystem::create_directories(data / "bash-completion" / "completions");
  const Outcome script = Cli({"completion", "bash"});
  ASSERT_EQ(script.exit_code, 0) << script.err;
  testsupport::WriteFileOrDie(data / "bash-completion" / "completions" / "brenvo-proxy", script.out);

  Env env = env_;
  env["PATH"] = binary_dir + ":/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home_->path().string();
  env["TERM"] = "dumb";
  env["INPUTRC"] = "/dev/null";
  env["XDG_DATA_DIRS"] = data.string();
  const std::string helpers = "source /usr/share/bash-completion/bash_completion\n";
  const std::string sourced = "source <(brenvo-proxy completion bash)\n";
  const struct {
    const char* how;
    std::string setup;
  } setups[] = {
      {"sourced, without bash-completion", sourced},
      {"sourced, with bash-completion", helpers + sourced},
      {"installed for bash-completion", helpers},
  };
  const struct {
    std::string program;
    std::string cd;
  } programs[] = {
      {"brenvo-proxy", ""},
      {binary.string(), ""},
      {"./brenvo-proxy", "cd '" + binary_dir + "'\n"},
  };
  for (const auto& setup : setups) {
    for (const auto& program : programs) {
      const std::string& p = program.program;
      // Each pair: what is typed before Tab, and the line after it.
      const std::vector<std::pair<std::string, std::string>> steps = {
          {p + " li", p + " list "},
          {p + " rm tw", p + " rm two\\ words "},
          {p + " rm two\\ w", p + " rm two\\ words "},
          {p + " remove 'two w", p + " remove 'two words' "},
          {p + " rm \"two w", p + " rm \"two words\" "},
          {p + " rm web:8", p + " rm web:8080 "},
      };
      std::vector<std::string> typed, expected;
      for (const auto& [before, after] : steps) {
        typed.push_back(before);
        expected.push_back(after);
      }
      EXPECT_EQ(completedByBash(home_->path(), program.cd + setup.setup, typed, env), expected)
          << setup.how << ", " << p;
    }
  }
  StopDaemon(daemon);
}

}  // namespace
}  // namespace brenvo::e2e
