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

/// What the completion function leaves in COMPREPLY, one reply a line, when
/// bash completes `typed` (the command line after the program's path, the
/// cursor at its end). The function reads the line itself, as COMP_LINE and
/// COMP_POINT give it; readline would put a single reply in place of the text
/// after an unclosed quote or after the last word-break character.
std::string bashCompletes(const std::string& typed, bool descriptions = true) {
  std::string script = fmt::format(
      "source <(\"$0\" completion bash{})\n"
      "printf -v COMP_LINE '%q %s' \"$0\" \"$1\"\n"
      "COMP_POINT=${{#COMP_LINE}}\n"
      "__brenvo_proxy_complete\n"
      "(( ${{#COMPREPLY[@]}} )) && printf '%s\\n' \"${{COMPREPLY[@]}}\"\n"
      "exit 0\n",
      descriptions ? "" : " --no-descriptions");
  Child bash({"/bin/bash", "--noprofile", "--norc", "-c", script, ProgramPath(), typed});
  EXPECT_EQ(bash.Wait(), 0) << bash.Err();
  EXPECT_EQ(bash.Err(), "");
  return bash.Out();
}

/// A daemon in this process, serving from the test's home.
class RunningDaemon {
 public:
  RunningDaemon() {
    daemon::Options options;
    options.Version = std::string(kVersion);
    options.Out = &out_;
    options.Err = &err_;
    daemon_ = daemon::New(std::move(options));
    EXPECT_FALSE(daemon_->Start());
  }
  ~RunningDaemon() { EXPECT_FALSE(daemon_->Close()); }

  /// Registers the challenge `id` under `name`; its local port.
  std::string Add(const std::string& id, const std::string& name) {
    auto added = daemon_->Add(hostname(id), name, 0);
    EXPECT_TRUE(added.ok()) << name << ": " << added.error().message();
    return added.ok() ? std::to_string(added->Target.LocalPort) : "";
  }

  static std::string hostname(const std::string& id) { return fmt::format("{}.{}", id, proxy::TCPSuffix); }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
  std::unique_ptr<daemon::Daemon> daemon_;
};

TEST(BashCompletion, CommandsFlagsAndShells) {
  TempHome home;
  EXPECT_EQ(bashCompletes("ru"), "run\n");
  EXPECT_EQ(bashCompletes("re"), "remove\n");
  EXPECT_EQ(bashCompletes("", false), "add\ncompletion\nhelp\nlist\nremove\nrun\n");
  EXPECT_EQ(bashCompletes("r"),
            "remove  (Drop a target and close its listener)\n"
            "run     (Start the daemon and serve every registered target)\n");
  EXPECT_EQ(bashCompletes("add --n"), "--name\n");
  EXPECT_EQ(bashCompletes("run --control-port "), "");
  EXPECT_EQ(bashCompletes("completion ", false), "bash\nfish\npowershell\nzsh\n");
  EXPECT_EQ(bashCompletes("help l"), "list\n");
  EXPECT_EQ(bashCompletes("rm "), "");  // no daemon runs
}

TEST(BashCompletion, RemoveOffersTheDaemonsTargets) {
  TempHome home;
  RunningDaemon d;
  const std::string port = d.Add("abcdefghijklmnopqrstuvwx", "alpha");

  EXPECT_EQ(bashCompletes("rm al"), "alpha\n");
  EXPECT_EQ(bashCompletes("remove " + port.substr(0, 2)), port + "\n");
  EXPECT_EQ(bashCompletes("rm ", false), "alpha\n" + port + "\n");
  EXPECT_EQ(bashCompletes("rm alpha "), "");
}

TEST(BashCompletion, RepliesAreWrittenAsTheirPlaceOnTheLineNeeds) {
  TempHome home;
  RunningDaemon d;
  d.Add("abcdefghijklmnopqrstuvwx", "two words");
  d.Add("bcdefghijklmnopqrstuvwxy", "two");
  d.Add("cdefghijklmnopqrstuvwxyz", "it's");
  d.Add("defghijklmnopqrstuvwxyza", "web:8080");
  d.Add("efghijklmnopqrstuvwxyzab", "say \"hi\"");

  const struct {
    std::string typed;
    std::string reply;
  } cases[] = {
      // the program gets unquoted words, and the reply is one shell word
      {R"(rm two\ w)", R"(two\ words)"},
      {R"('rm' two\ w)", R"(two\ words)"},
      {R"(rm it)", R"(it\'s)"},
      {R"(rm sa)", R"(say\ \"hi\")"},
      // inside a quote the user opened, readline adds the closing quote...
      {R"(rm 'two w)", R"(two words)"},
      {R"(rm "two w)", R"(two words)"},
      {R"(rm "it)", R"(it's)"},
      {R"(rm 'it)", R"(it'\''s)"},
      // ...unless the reply ends with that quote character
      {R"(rm "sa)", R"(say \"hi\"")"},
      // readline keeps what stands before an opening quote or a colon
      {R"(rm two' w)", R"( words)"},
      {R"(rm web:)", R"(8080)"},
      {R"(rm we)", R"(web:8080)"},
      {R"(rm "web:)", R"(web:8080)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bashCompletes(c.typed), c.reply + "\n") << "$ brenvo-proxy " << c.typed;
  }

  // Several replies are listed with descriptions, written as they are typed...
  EXPECT_EQ(bashCompletes("rm tw"),
            fmt::format("two\\ words  ({})\n"
                        "two         ({})\n",
                        RunningDaemon::hostname("abcdefghijklmnopqrstuvwx"),
                        RunningDaemon::hostname("bcdefghijklmnopqrstuvwxy")));
  // ...but bare when readline would take the padding into their common start.
  EXPECT_EQ(bashCompletes("rm 'tw"), "two words\ntwo\n");
}

}  // namespace
}  // namespace brenvo::commands
