// The bash completion script, sourced into a real bash, completing through
// the built program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "commands/root.h"
#include "commands/test_home.h"
#include "commands/test_process.h"
#include "daemon/daemon.h"
#include "proxy/hostname.h"

namespace brenvo::commands {
namespace {

/// What bash offers for `words` (the last one being completed), as the
/// lines of COMPREPLY.
std::string bashCompletes(const std::vector<std::string>& words, bool descriptions = true) {
  std::string script = fmt::format(
      "source <(\"$0\" completion bash{})\n"
      "COMP_WORDS=(\"$0\" \"$@\")\n"
      "COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 ))\n"
      "COMP_LINE=\"${{COMP_WORDS[*]}}\"\n"
      "COMP_POINT=${{#COMP_LINE}}\n"
      "__brenvo_proxy_complete\n"
      "(( ${{#COMPREPLY[@]}} )) && printf '%s\\n' \"${{COMPREPLY[@]}}\"\n"
      "exit 0\n",
      descriptions ? "" : " --no-descriptions");
  std::vector<std::string> argv = {"/bin/bash", "--noprofile", "--norc", "-c", script, ProgramPath()};
  argv.insert(argv.end(), words.begin(), words.end());
  Child bash(argv);
  EXPECT_EQ(bash.Wait(), 0) << bash.Err();
  EXPECT_EQ(bash.Err(), "");
  return bash.Out();
}

TEST(BashCompletion, CommandsFlagsAndShells) {
  TempHome home;
  EXPECT_EQ(bashCompletes({"ru"}), "run\n");
  EXPECT_EQ(bashCompletes({"re"}), "remove\n");
  EXPECT_EQ(bashCompletes({""}, false), "add\ncompletion\nhelp\nlist\nremove\nrun\n");
  EXPECT_EQ(bashCompletes({"r"}),
            "remove  (Drop a target and close its listener)\n"
            "run     (Start the daemon and serve every registered target)\n");
  EXPECT_EQ(bashCompletes({"add", "--n"}), "--name\n");
  EXPECT_EQ(bashCompletes({"run", "--control-port", ""}), "");
  EXPECT_EQ(bashCompletes({"completion", ""}, false), "bash\nfish\npowershell\nzsh\n");
  EXPECT_EQ(bashCompletes({"help", "l"}), "list\n");
  EXPECT_EQ(bashCompletes({"rm", ""}), "");  // no daemon runs
}

TEST(BashCompletion, RemoveOffersTheDaemonsTargets) {
  TempHome home;
  std::ostringstream out;
  std::ostringstream err;
  daemon::Options options;
  options.Version = std::string(kVersion);
  options.Out = &out;
  options.Err = &err;
  auto d = daemon::New(std::move(options));
  ASSERT_FALSE(d->Start());
  const std::string hostname = fmt::format("abcdefghijklmnopqrstuvwx.{}", proxy::TCPSuffix);
  auto added = d->Add(hostname, "alpha", 0);
  ASSERT_TRUE(added.ok()) << added.error().message();
  const std::string port = std::to_string(added->Target.LocalPort);

  EXPECT_EQ(bashCompletes({"rm", "al"}), "alpha\n");
  EXPECT_EQ(bashCompletes({"remove", port.substr(0, 2)}), port + "\n");
  EXPECT_EQ(bashCompletes({"rm", ""}, false), "alpha\n" + port + "\n");
  EXPECT_EQ(bashCompletes({"rm", "alpha", ""}), "");
  EXPECT_FALSE(d->Close());
}

}  // namespace
}  // namespace brenvo::commands
