// The run command and the program's entry, through the built executable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include "commands/test_home.h"
#include "commands/test_process.h"
#include "proxy/hostname.h"
#include "state/state.h"
#include "wine.h"

namespace brenvo::commands {

// Names the case in test listings instead of its bytes.
void PrintTo(const StopRequest& request, std::ostream* out) { *out << request.name; }

namespace {

const std::string kNoTargets = "no targets registered yet \u2014 add one with: brenvo-proxy add <hostname>\n";

// Gives 0 both when the file can't be loaded and when no port is saved, so callers can only rely
// on a nonzero result.
std::int64_t savedControlPort() {
  auto saved = state::Load();
  return saved ? saved->ControlPort : 0;
}

Child startRun(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {ProgramPath(), "run"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Child(argv);
}

class RunStops : public ::testing::TestWithParam<StopRequest> {};

// Runs once for each stop request. No target is registered, so the table is empty and standard
// output must stay empty to the end.
TEST_P(RunStops, ServesUntilAskedToStopAndEndsQuietly) {
  const StopRequest& request = GetParam();
  TempHome home;
  Child run = startRun();
  // cmdRun prints this notice after it has created InterruptSignals and started the daemon, so
  // once it is seen a stop request is held for Wait() instead of killing the child.
  ASSERT_TRUE(Eventually([&] { return run.Err() == kNoTargets; })) << run.Err();
  // No port was requested, so this shows that the one the system chose was saved.
  EXPECT_NE(savedControlPort(), 0);

  const Error sent = run.Stop(request);
  // A request that can't be sent skips the test only under Wine; elsewhere the assertion below
  // fails.
  if (sent && testsupport::RunningUnderWine()) {
    GTEST_SKIP() << sent.message()
                 << ": Wine's console raises only Ctrl+C (its wineserver leaves Ctrl+Break unimplemented)";
  }
  ASSERT_FALSE(sent) << sent.message();
  EXPECT_EQ(run.Wait(), 0) << request.name << ": " << run.Err();
  EXPECT_EQ(run.Out(), "");
  EXPECT_EQ(run.Err(), kNoTargets);
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, RunStops, ::testing::ValuesIn(StopRequests()),
                         [](const ::testing::TestParamInfo<StopRequest>& info) {
                           // Test names may not hold punctuation, so "Ctrl+C" would become
                           // "CtrlC"; requests whose names differ only in punctuation would
                           // collide.
                           std::string name;
                           for (char c : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
                           }
                           return name;
                         });

TEST(RunCmd, RestartPrintsTheTableOfSavedTargets) {
  TempHome home;
  const std::string a = fmt::format("abcdefghijklmnopqrstuvwx.{}", proxy::TCPSuffix);
  const std::string b = fmt::format("bcdefghijklmnopqrstuvwxy-31337.{}", proxy::TCPSuffix);
  std::int64_t port_a = UnusedLoopbackPort();
  std::int64_t port_b = UnusedLoopbackPort();
  // Gives a the lower port, while the state below is saved with b first, so the expected output
  // also proves that the table is ordered by port and not by file order.
  if (port_b < port_a) std::swap(port_a, port_b);
  ASSERT_FALSE(state::Save(state::State{0, {{b, "alpha", port_b}, {a, "", port_a}}}));

  Child run = startRun({"--control-port", "0"});
  // The unnamed target is labelled with its shortened hostname, eight characters and an ellipsis
  // before the suffix, and the named one with "alpha" alone.
  const std::string expected = fmt::format("127.0.0.1:{}  abcdefgh….{}\n127.0.0.1:{}  alpha\n", port_a,
                                           proxy::TCPSuffix, port_b);
  // Both ports come from the same range here, so they have equal length.
  ASSERT_TRUE(Eventually([&] { return run.Out() == expected; })) << run.Out() << run.Err();
  // With targets restored, the notice about an empty list must not appear.
  EXPECT_EQ(run.Err(), "");

  // A second daemon is refused with the first one's control port.
  const Finished second = RunProgram({"run", "--control-port", std::to_string(UnusedLoopbackPort())});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            fmt::format("brenvo-proxy: a daemon is already running on 127.0.0.1:{}\n", savedControlPort()));

  ASSERT_FALSE(run.Stop(Interrupt()));
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.Out(), expected);
}

// 70000 is a valid integer for the flag but lies above 65535, the highest port, so the failure
// comes from opening the port. Only the start of that message is compared.
TEST(RunCmd, StartFailuresEndWithStatusOne) {
  TempHome home;
  const Finished bad_port = RunProgram({"run", "--control-port", "70000"});
  EXPECT_EQ(bad_port.status, 1);
  EXPECT_EQ(bad_port.out, "");
  EXPECT_EQ(bad_port.err.rfind("brenvo-proxy: open control port: ", 0), 0u) << bad_port.err;

  // The JSON stops after the key. connect() fails on it too, but cmdRun ignores that and the
  // daemon's start reports the error, which must match what state::Load gives here.
  home.WriteState("{\"controlPort\": ");
  const Error parse_error = state::Load().error();
  ASSERT_TRUE(parse_error);
  const Finished bad_state = RunProgram({"run"});
  EXPECT_EQ(bad_state.status, 1);
  EXPECT_EQ(bad_state.out, "");
  EXPECT_EQ(bad_state.err, "brenvo-proxy: " + parse_error.message() + "\n");
}

// Checks what the tree tests can't: the exit status, the "brenvo-proxy: " prefix and the newline
// added after an error. The "lst" message already ends with a newline, so its output ends with
// two.
TEST(ProgramEntry, ExitStatusAndStreams) {
  TempHome home;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_starts;
    std::string err;
  } cases[] = {
      {{}, 0, "brenvo-proxy gives a plain TCP address", ""},
      {{"--version"}, 0, "brenvo-proxy version v2.0.0\n", ""},
      {{"lst"}, 1, "", "brenvo-proxy: unknown command \"lst\" for \"brenvo-proxy\"\n\nDid you mean this?\n\tlist\n\n"},
      {{"run", "--version"}, 1, "", "brenvo-proxy: unknown flag: --version\n"},
      {{"add"}, 1, "", "brenvo-proxy: accepts 1 arg(s), received 0\n"},
      {{"list"}, 1, "",
       "brenvo-proxy: no brenvo-proxy daemon is running (start one with: brenvo-proxy run)\n"},
  };
  for (const auto& c : cases) {
    const Finished finished = RunProgram(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(finished.status, c.status) << label;
    EXPECT_EQ(finished.out.substr(0, c.out_starts.size()), c.out_starts) << label;
    // An empty prefix matches any output, so rows that expect none need this exact check.
    if (c.out_starts.empty()) {
      EXPECT_EQ(finished.out, "") << label;
    }
    EXPECT_EQ(finished.err, c.err) << label;
  }

  // An unknown help topic ends with status 0, and its notice carries no program prefix.
  const Finished topic = RunProgram({"help", "nope"});
  EXPECT_EQ(topic.status, 0);
  EXPECT_EQ(topic.out, "");
  EXPECT_EQ(topic.err.rfind("Unknown help topic [`nope`]\nUsage:\n  brenvo-proxy [command]\n", 0), 0u) << topic.err;
}

}  // namespace
}  // namespace brenvo::commands
