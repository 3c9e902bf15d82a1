// add, list and remove against a real daemon on loopback, in this process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "cli/execute.h"
#include "commands/add.h"
#include "commands/connect.h"
#include "commands/root.h"
#include "commands/test_home.h"
#include "commands/test_run.h"
#include "control/client.h"
#include "daemon/daemon.h"
#include "proxy/hostname.h"
#include "state/state.h"

namespace brenvo::commands {
namespace {

std::string host(const std::string& id) { return fmt::format("{}.{}", id, proxy::TCPSuffix); }
// The label a table shows for a target without a name: the first 8 characters of the id, then an
// ellipsis and the suffix, so an id starting "abcdefghijkl" is shown as "abcdefgh…".
std::string shortHost(const std::string& id) { return fmt::format("{}….{}", id.substr(0, 8), proxy::TCPSuffix); }

/// The local port of a one-row table "127.0.0.1:<port>  <label>\n".
std::int64_t portOfRow(const std::string& row, const std::string& label) {
  std::smatch m;
  // The match must cover the whole text and "." does not match a line break, so output with a
  // second row or other spacing gives -1, which the transcript test rejects.
  const std::regex pattern("127\\.0\\.0\\.1:([0-9]+)  (.*)\n");
  if (!std::regex_match(row, m, pattern) || m[2] != label) return -1;
  return std::stoll(m[1]);
}

// Gives each test its own home and, once startDaemon() is called, a daemon in this process.
// Members are destroyed in reverse order, so the daemon goes before the two streams it holds
// pointers to and before the home.
class ClientCommands : public ::testing::Test {
 protected:
  void startDaemon() {
    daemon::Options options;
    options.Version = std::string(kVersion);
    options.Out = &daemon_out_;
    options.Err = &daemon_err_;
    daemon_ = daemon::New(std::move(options));
    // An Error is true when it holds a failure, so success is ASSERT_FALSE. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_FALSE(daemon_->Start());
  }
  void TearDown() override {
    // Tests that start no daemon leave the pointer null.
    if (daemon_) {
      EXPECT_FALSE(daemon_->Close());
    }
  }

  TempHome home_;
  std::ostringstream daemon_out_;
  std::ostringstream daemon_err_;
  std::unique_ptr<daemon::Daemon> daemon_;
};

TEST_F(ClientCommands, WithoutADaemonEveryCommandSaysHowToStartOne) {
  const std::string expected = "no brenvo-proxy daemon is running (start one with: brenvo-proxy run)";
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"remove", "alpha"}, {"rm", "13370"}, {"add", host("abcdefghijklmnopqrstuvwx")}};

  // no state file at all, then a saved port on which nothing listens
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      ASSERT_FALSE(state::Save(state::State{UnusedLoopbackPort(), {}}));
    }
    for (const auto& args : commands) {
      const auto outcome = RunTree(args);
      EXPECT_EQ(outcome.err.message(), expected) << args[0] << " pass " << pass;
      // The error must keep its identity as well as its text, so that callers can recognize it
      // with Is().
      EXPECT_TRUE(Is(outcome.err, control::ErrNoDaemon)) << args[0];
      EXPECT_EQ(outcome.out, "") << args[0];
      EXPECT_EQ(outcome.err_text, "") << args[0];
    }
  }
  // the hostname is checked before any daemon is looked for
  EXPECT_EQ(RunTree({"add", "foo"}).err.message(),
            fmt::format("\"foo\" is not a challenge hostname, which looks like <id>.{}", proxy::TCPSuffix));
}

TEST_F(ClientCommands, UnreadableStateFileIsReportedUnchanged) {
  home_.WriteState("{not json");
  // The expected text comes from state::Load() itself, so the test demands that the message is
  // passed on, not that it has a particular wording.
  const Error expected = state::Load().error();
  ASSERT_TRUE(expected);
  EXPECT_EQ(RunTree({"list"}).err.message(), expected.message());
  EXPECT_EQ(connect().error().message(), expected.message());
}

// One session with one daemon, in which each step depends on the targets left by the steps before:
// a takes a free port, b is pinned, c is moved off b's port, then b and a are removed and c
// remains. Moving a step changes what the later ones should print.
TEST_F(ClientCommands, Transcript) {
  startDaemon();
  const std::string a = "abcdefghijklmnopqrstuvwx";
  const std::string b = "bcdefghijklmnopqrstuvwxy-31337";
  const std::string c = "cdefghijklmnopqrstuvwxyz";

  auto outcome = RunTree({"list"});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err_text, "no targets registered\n");

  outcome = RunTree({"add", host(a)});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  const std::int64_t port_a = portOfRow(outcome.out, shortHost(a));
  ASSERT_GT(port_a, 0) << outcome.out;
  EXPECT_EQ(outcome.err_text, "");

  const std::int64_t pinned = UnusedLoopbackPort();
  outcome = RunTree({"add", host(b), "--name", "alpha", "--port", std::to_string(pinned)});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  EXPECT_EQ(outcome.out, fmt::format("127.0.0.1:{}  alpha\n", pinned));

  // the same hostname again, with white space around it as a shell may pass it
  outcome = RunTree({"add", " " + host(a) + "\t"});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  EXPECT_EQ(outcome.err_text, "already registered\n");
  // Adding a known hostname keeps its first port, so the row is the same as before.
  EXPECT_EQ(outcome.out, fmt::format("127.0.0.1:{}  {}\n", port_a, shortHost(a)));

  // every label starts two columns after the longest address
  outcome = RunTree({"list"});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  const std::string addr_a = fmt::format("127.0.0.1:{}", port_a);
  const std::string addr_b = fmt::format("127.0.0.1:{}", pinned);
  // With ports of 4 and 5 digits the addresses have 14 and 15 characters and the width is 17:
  // three spaces after the shorter one, two after the longer.
  const std::size_t width = std::max(addr_a.size(), addr_b.size()) + 2;
  auto row = [&](const std::string& addr, const std::string& label) {
    return addr + std::string(width - addr.size(), ' ') + label + "\n";
  };
  // Rows are expected by ascending port. Both ports are chosen at run time, so either target may
  // come first.
  EXPECT_EQ(outcome.out, pinned < port_a ? row(addr_b, "alpha") + row(addr_a, shortHost(a))
                                         : row(addr_a, shortHost(a)) + row(addr_b, "alpha"));

  // a pinned port in use moves the new target and says so on the error stream
  outcome = RunTree({"add", host(c), "--port", std::to_string(pinned)});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  const std::int64_t port_c = portOfRow(outcome.out, shortHost(c));
  ASSERT_GT(port_c, 0) << outcome.out;
  EXPECT_EQ(outcome.err_text, fmt::format("local port {} was in use, using {} instead\n", pinned, port_c));

  outcome = RunTree({"rm", "alpha"});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  EXPECT_EQ(outcome.out, fmt::format("removed alpha (127.0.0.1:{})\n", pinned));
  EXPECT_EQ(outcome.err_text, "");

  // This target was added without a name, so it is selected by its port and reported by its short
  // label.
  outcome = RunTree({"remove", std::to_string(port_a)});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  EXPECT_EQ(outcome.out, fmt::format("removed {} (127.0.0.1:{})\n", shortHost(a), port_a));

  // the selector goes out as typed: the short form a table shows selects nothing
  outcome = RunTree({"remove", shortHost(c)});
  // Target c is still registered here, so the refusal is due to the selector and not to an empty
  // list.
  EXPECT_EQ(outcome.err.message(), fmt::format("no target matches \"{}\"", shortHost(c)));
  EXPECT_EQ(outcome.out, "");

  outcome = RunTree({"remove", "nothing"});
  EXPECT_EQ(outcome.err.message(), "no target matches \"nothing\"");

  // refusals of the daemon come back with its own message
  EXPECT_EQ(RunTree({"add", host(a), "--port", "-1"}).err.message(), "local port -1 is out of range");
  // cmdAdd itself checks nothing but the hostname, so the name travels to the daemon. Were "42"
  // accepted, "rm 42" could mean a target of that name or the one on port 42.
  EXPECT_EQ(RunTree({"add", host(a), "--name", "42"}).err.message(),
            "name \"42\" is a number, which would collide with a local port selector");
}

TEST_F(ClientCommands, RenamingAnExistingTarget) {
  startDaemon();
  const std::string a = "abcdefghijklmnopqrstuvwx";
  auto outcome = RunTree({"add", host(a)});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  const std::int64_t port = portOfRow(outcome.out, shortHost(a));

  // A repeated add with a name relabels the target: the port stays the same and the row shows the
  // new label, while the notice is that of any repeated add.
  outcome = RunTree({"add", host(a), "--name", "pwn"});
  ASSERT_FALSE(outcome.err) << outcome.err.message();
  EXPECT_EQ(outcome.err_text, "already registered\n");
  EXPECT_EQ(outcome.out, fmt::format("127.0.0.1:{}  pwn\n", port));
}

TEST_F(ClientCommands, RunRefusesWhileADaemonAnswers) {
  startDaemon();
  const std::string expected = fmt::format("a daemon is already running on 127.0.0.1:{}", daemon_->ControlPort());
  EXPECT_EQ(RunTree({"run"}).err.message(), expected);
  // Asking for another control port does not allow a second daemon, and the message names the port
  // of the running one, not the one asked for.
  EXPECT_EQ(RunTree({"run", "--control-port", std::to_string(UnusedLoopbackPort())}).err.message(), expected);
  // the first daemon is undisturbed
  EXPECT_FALSE(control::NewClient(daemon_->ControlPort()).Status().error());
}

TEST_F(ClientCommands, RemoveCompletesNamesAndPortsOfTheRunningDaemon) {
  EXPECT_EQ(RunTree({"__complete", "rm", ""}).out, "");  // no daemon: silently nothing

  startDaemon();
  const std::string a = "abcdefghijklmnopqrstuvwx";
  auto added = RunTree({"add", host(a), "--name", "alpha"});
  ASSERT_FALSE(added.err) << added.err.message();
  const std::int64_t port = portOfRow(added.out, "alpha");

  // Each line is a word, a tab and its description. The name is described by the hostname and the
  // port by the name, so both selectors of the target are offered.
  EXPECT_EQ(RunTree({"__complete", "rm", ""}).out, fmt::format("alpha\t{}\n{}\talpha\n", host(a), port));
  // This variant leaves out the tab and the description, and the port is missing because it does
  // not begin with "al".
  EXPECT_EQ(RunTree({"__completeNoDesc", "remove", "al"}).out, "alpha\n");
  // A selector already stands on the line, so no second one is offered.
  EXPECT_EQ(RunTree({"__complete", "remove", "alpha", ""}).out, "");
}

}  // namespace
}  // namespace brenvo::commands
