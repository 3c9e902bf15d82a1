/*
 * Runs command lines through the command tree inside the test process and compares the returned
 * error and both output streams with exact texts. Each case is a table row or a single RunTree
 * call, and none of them needs a daemon, because they end in help, version or usage handling
 * before an action connects.
 */
#include "commands/root.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/execute.h"
#include "commands/test_run.h"
#include "golden_help.h"

namespace brenvo::commands {
namespace {

const std::string kRunHelp = testsupport::RunHelp();

// The whole screen is compared byte for byte, so a changed flag text, or a longer flag that shifts
// the description column, must be repeated here.
const std::string kAddHelp =
    "Register a challenge hostname and print its local address\n"
    "\n"
    "Usage:\n"
    "  brenvo-proxy add <hostname> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help          help for add\n"
    "      --name string   Label to show instead of the hostname\n"
    "      --port int      Pin the local port instead of taking the next free one\n";

const std::string kListHelp =
    "Show every registered target and its local address\n"
    "\n"
    "Usage:\n"
    "  brenvo-proxy list [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for list\n";

const std::string kRemoveHelp =
    "Drop a target and close its listener\n"
    "\n"
    "Usage:\n"
    "  brenvo-proxy remove <name|hostname|local-port> [flags]\n"
    "\n"
    "Aliases:\n"
    "  remove, rm\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for remove\n";

TEST(RootCmd, HelpScreens) {
  // The rows below keep references to the expected screens, so this string has to outlive the
  // table.
  const std::string root = testsupport::RootHelp();
  // Help can be asked for by flag, by the help command or through an alias, and "rm" shows the
  // same screen as "remove". The row with both --version and --help expects the help screen, so
  // help wins.
  const struct {
    std::vector<std::string> args;
    const std::string& screen;
  } cases[] = {
      {{}, root},
      {{"--help"}, root},
      {{"-h"}, root},
      {{"help"}, root},
      {{"--version", "--help"}, root},
      {{"run", "--help"}, kRunHelp},
      {{"help", "run"}, kRunHelp},
      {{"add", "-h"}, kAddHelp},
      {{"help", "add"}, kAddHelp},
      {{"list", "--help"}, kListHelp},
      {{"remove", "--help"}, kRemoveHelp},
      {{"rm", "--help"}, kRemoveHelp},
      {{"help", "rm"}, kRemoveHelp},
  };
  for (const auto& c : cases) {
    const auto outcome = RunTree(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(outcome.err) << label << ": " << outcome.err.message();
    EXPECT_EQ(outcome.out, c.screen) << label;
    EXPECT_EQ(outcome.err_text, "") << label;
  }
}

// The expected text spells the version out, while kVersion is built from BRENVO_VERSION, so a
// version change must be made here too. The subcommands reject both spellings as unknown flags.
TEST(RootCmd, VersionOnlyOnTheRoot) {
  for (const auto& flag : {"-v", "--version"}) {
    const auto outcome = RunTree({flag});
    ASSERT_FALSE(outcome.err) << flag;
    EXPECT_EQ(outcome.out, "brenvo-proxy version v2.0.0\n");
  }
  EXPECT_EQ(RunTree({"run", "--version"}).err.message(), "unknown flag: --version");
  EXPECT_EQ(RunTree({"list", "-v"}).err.message(), "unknown shorthand flag: 'v' in -v");
}

// An unknown topic is not an error: the notice and the root usage go to the error stream and the
// run succeeds.
TEST(RootCmd, UnknownHelpTopic) {
  const auto outcome = RunTree({"help", "frobnicate"});
  ASSERT_FALSE(outcome.err);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err_text, "Unknown help topic [`frobnicate`]\n" + testsupport::RootUsage());
}

// A suggestion appears for a near miss ("lst" for list) or a difference in case ("RUN" for run),
// and such a message ends with a newline; "frobnicate" resembles no command and gets the bare
// message.
TEST(RootCmd, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"lst"}, "unknown command \"lst\" for \"brenvo-proxy\"\n\nDid you mean this?\n\tlist\n"},
      {{"RUN"}, "unknown command \"RUN\" for \"brenvo-proxy\"\n\nDid you mean this?\n\trun\n"},
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"brenvo-proxy\""},
      {{"run", "now"}, "unknown command \"now\" for \"brenvo-proxy run\""},
      {{"list", "all"}, "unknown command \"all\" for \"brenvo-proxy list\""},
      {{"completion", "bash", "x"}, "unknown command \"x\" for \"brenvo-proxy completion bash\""},
      {{"add"}, "accepts 1 arg(s), received 0"},
      {{"add", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"rm"}, "accepts 1 arg(s), received 0"},
      {{"add", "x", "--port", "eighty"}, "invalid argument \"eighty\" for \"--port\" flag: not an integer"},
      {{"run", "--control-port"}, "flag needs an argument: --control-port"},
  };
  for (const auto& c : cases) {
    const auto outcome = RunTree(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.err.message(), c.message) << label;
    // RunTree hands the error back without printing it, so both streams stay empty here; the
    // program's entry adds the prefix and prints it.
    EXPECT_EQ(outcome.out, "") << label;
    EXPECT_EQ(outcome.err_text, "") << label;
  }
}

}  // namespace
}  // namespace brenvo::commands
