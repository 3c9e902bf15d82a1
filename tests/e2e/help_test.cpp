// What the user sees of help, version, suggestions and shell completion.
#include <cstdlib>
#include <filesystem>

#include "scenario.h"

namespace brenvo::e2e {
namespace {

std::string rootHelp() {
  return "brenvo-proxy gives a plain TCP address on localhost for every challenge hostname you register, and speaks "
         "TLS and SNI to the gateway on your tooling's behalf.\n"
         "\n"
         "Usage:\n"
         "  brenvo-proxy [command]\n"
         "\n"
         "Examples:\n"
         "\n"
         "  brenvo-proxy run &\n"
         "  brenvo-proxy add abcdefghijklmnopqrstuvwx." +
         Suffix() +
         " --name alpha\n"
         "  nc 127.0.0.1 13370\n"
         "\n"
         "\n"
         "Available Commands:\n"
         "  add         Register a challenge hostname and print its local address\n"
         "  completion  Generate the autocompletion script for the specified shell\n"
         "  help        Help about any command\n"
         "  list        Show every registered target and its local address\n"
         "  remove      Drop a target and close its listener\n"
         "  run         Start the daemon and serve every registered target\n"
         "\n"
         "Flags:\n"
         "  -h, --help      help for brenvo-proxy\n"
         "  -v, --version   version for brenvo-proxy\n"
         "\n"
         "Use \"brenvo-proxy [command] --help\" for more information about a command.\n";
}

TEST_F(Scenario, HelpVersionAndSuggestions) {
  const std::string runHelp =
      "Start the daemon and serve every registered target\n"
      "\n"
      "Usage:\n"
      "  brenvo-proxy run [flags]\n"
      "\n"
      "Flags:\n"
      "      --control-port int   Loopback port for the control API (default: an ephemeral port)\n"
      "  -h, --help               help for run\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
  } cases[] = {
      {{}, rootHelp(), "", 0},
      {{"--help"}, rootHelp(), "", 0},
      {{"help"}, rootHelp(), "", 0},
      {{"run", "--help"}, runHelp, "", 0},
      {{"help", "run"}, runHelp, "", 0},
      {{"--version"}, "brenvo-proxy version v2.0.0\n", "", 0},
      {{"-v"}, "brenvo-proxy version v2.0.0\n", "", 0},
      {{"-v", "-h"}, rootHelp(), "", 0},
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

// Completes `words` (the last one being typed) through the bash script that
// `completion bash` prints, as bash's programmable completion would.
Outcome completeInBash(Scenario& s, const std::vector<std::string>& words, const std::string& binary_dir,
                       std::map<std::string, std::string> env) {
  std::string array;
  for (const auto& w : words) array += " '" + w + "'";
  const std::string script =
      "source /usr/share/bash-completion/bash_completion 2>/dev/null || true\n"
      "source <(brenvo-proxy completion bash)\n"
      "func=$(complete -p brenvo-proxy | sed -E 's/.*-F ([^ ]+).*/\\1/')\n"
      "COMP_WORDS=(" + array + ")\n"
      "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
      "COMP_LINE=\"${COMP_WORDS[*]}\"\n"
      "COMP_POINT=${#COMP_LINE}\n"
      "COMP_TYPE=9\n"
      "\"$func\" brenvo-proxy \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  env["PATH"] = binary_dir + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  (void)s;
  return Run({"bash", "-c", script}, env);
}

TEST_F(Scenario, BashCompletionOffersCommandsAndRegisteredTargets) {
  SKIP_ON_WINDOWS("the shell there is PowerShell");
  const std::string binary_dir = std::filesystem::path(BRENVO_BINARY).parent_path().string();
  Outcome o = completeInBash(*this, {"brenvo-proxy", "li"}, binary_dir, env_);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_NE(o.out.find("list"), std::string::npos) << o.out << o.err;

  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx"), "--name", "crypto"}).exit_code, 0);
  o = completeInBash(*this, {"brenvo-proxy", "remove", ""}, binary_dir, env_);
  EXPECT_NE(o.out.find("crypto"), std::string::npos) << o.out << o.err;
  o = completeInBash(*this, {"brenvo-proxy", "rm", "cr"}, binary_dir, env_);
  EXPECT_NE(o.out.find("crypto"), std::string::npos) << o.out << o.err;
  StopDaemon(daemon);
}

}  // namespace
}  // namespace brenvo::e2e
