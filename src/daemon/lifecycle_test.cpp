// Start-up, restore and shutdown of a real daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "daemon/daemon.h"
#include "daemon/daemon_test_support.h"
#include "state/instance.h"

namespace brenvo::daemon {
namespace {

using namespace test_support;

// Takes the target's label, its saved port and its new port, in that order.
constexpr const char* kMoved = "{}: local port {} was in use, now on {} \xE2\x80\x94 re-point your tool";

TEST(StartTest, FreshStartSavesTheChosenControlPort) {
  HomeDir home;
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  // No port was asked for, so the system picks one, and the state file must hold that number
  // rather than 0.
  EXPECT_NE(run.daemon->ControlPort(), 0);
  EXPECT_EQ(home.Load(), (state::State{run.daemon->ControlPort(), {}}));
  // Start prints one line for each target it serves, and here there are none.
  EXPECT_EQ(run.out.Text(), "");
  EXPECT_EQ(run.err.Text(), "");
}

TEST(StartTest, ControlPortInUseFails) {
  HomeDir home;
  // Held for the whole test, so that the daemon's own bind to the same port must fail.
  HeldPort held(FreeOutsidePort());
  Options options;
  options.ControlPort = held.port();
  Running run(options);
  ASSERT_TRUE(run.started);
  // The text is built in layers: Start adds "open control port", BindLoopback the address and the
  // failed step, and the system supplies the reason.
  EXPECT_EQ(run.started.message(),
            fmt::format("open control port: listen tcp 127.0.0.1:{}: bind: {}", held.port(), AddressInUse()));
  EXPECT_TRUE(run.started.cause());
  // Start stores the port only after a successful bind, and writes the state file later still, so
  // this failure leaves neither behind.
  EXPECT_EQ(run.daemon->ControlPort(), 0);
  EXPECT_FALSE(std::filesystem::exists(home.StateFile()));
}

TEST(StartTest, SecondDaemonOnTheSameStateIsRefusedBeforeItBindsAnything) {
  HomeDir home;
  const std::vector<std::int64_t> ports = FreeLocalPorts(2);
  // Real targets are saved so that a second daemon, if it got as far as restoring, would compete
  // for their ports and rewrite the file.
  home.Write(state::State{0, {{Hostname(1), "one", ports[0]}, {Hostname(2), "", ports[1]}}});
  Running first;
  ASSERT_FALSE(first.started) << first.started.message();
  // Read after the first start, so it includes that daemon's control port. Any write by the second
  // would show as a difference.
  const state::State saved = home.Load();

  Options options;
  // A fixed port lets the test check afterwards that it was never bound.
  options.ControlPort = FreeOutsidePort();
  Running second(options);
  ASSERT_TRUE(second.started);
  // The port in the message comes from what the first daemon published after binding.
  EXPECT_EQ(second.started.message(),
            fmt::format("a daemon is already running on 127.0.0.1:{}", first.daemon->ControlPort()));
  EXPECT_EQ(second.daemon->ControlPort(), 0);
  EXPECT_TRUE(PortIsFree(options.ControlPort));
  EXPECT_EQ(home.Load(), saved);
  EXPECT_EQ(first.daemon->List().size(), 2u);

  // Once the first has closed, the state directory is free again.
  ASSERT_FALSE(first.daemon->Close());
  // The first daemon object still exists at this point, so it must be Close, not the destructor,
  // that gives up the lock.
  Running third;
  EXPECT_FALSE(third.started) << third.started.message();
}

TEST(StartTest, DaemonStillStartingIsNotRaced) {
  HomeDir home;
  // Another daemon holds the directory and has not bound its control port yet.
  auto held = state::LockInstance();
  // Fatal because the test needs this lock: it plays the part of the other daemon and is held
  // until the test ends.
  ASSERT_TRUE(held.ok()) << held.error().message();
  Running refused;
  ASSERT_TRUE(refused.started);
  // No control port has been published, so the refusal names the lock file instead.
  EXPECT_EQ(refused.started.message(),
            fmt::format("a daemon is already starting (it holds {})", *state::LockPath()));
  EXPECT_FALSE(std::filesystem::exists(home.StateFile()));
}

TEST(StartTest, LeftoverTemporaryFilesAreRemoved) {
  HomeDir home;
  home.Write(state::State{0, {}});
  // Two names that differ in their ending: the one with digits counts as a leftover temporary and
  // goes, while a user's .bak copy must survive.
  for (const char* name : {"state.json.123456", "state.json.bak"}) {
    testsupport::WriteFileOrDie(home.path() / name, "{\"controlPort\": 1, \"targets\": []}\n");
  }
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  EXPECT_FALSE(std::filesystem::exists(home.path() / "state.json.123456"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "state.json.bak"));
}

TEST(StartTest, DamagedStateFileBindsNothing) {
  HomeDir home;
  // Cut off inside the targets array, so parsing fails.
  testsupport::WriteFileOrDie(home.StateFile(), "{\"controlPort\": 1, \"targets\": [");
  const auto control = FreeOutsidePort();
  Options options;
  options.ControlPort = control;
  Running run(options);
  ASSERT_TRUE(run.started);
  // Loading the same file directly gives the expected message without spelling out the parser's
  // wording. The prefix check below makes sure it really is a parse error.
  const auto loaded = state::Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(run.started.message(), loaded.error().message());
  EXPECT_EQ(run.started.message().rfind("parse ", 0), 0u);
  // Start loads the state before it binds the control port, so a bad file costs no port.
  EXPECT_TRUE(PortIsFree(control));
  EXPECT_EQ(run.daemon->ControlPort(), 0);
  // The damaged file is left byte for byte as it was. Overwriting it with an empty state would
  // lose the targets still readable in it.
  EXPECT_EQ(testsupport::ReadFileOrDie(home.StateFile()), "{\"controlPort\": 1, \"targets\": [");
}

TEST(RestoreTest, SavedTargetsComeBackOnTheirPorts) {
  HomeDir home;
  const auto ports = FreeLocalPorts(2);
  // Saved ports are honoured even outside the automatic range, which limits only the scan for a
  // free port.
  const auto outside = FreeOutsidePort();
  // Out of order in the file, with a stale control port.
  home.Write({1, {{Hostname(3), "", outside}, {Hostname(1), "pwn", ports[1]}, {Hostname(2), "", ports[0]}}});
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  EXPECT_EQ(run.err.Text(), "");
  // Each target also listens on [::1] at the same port, so that address must be taken too.
  for (std::int64_t port : {ports[0], ports[1], outside}) EXPECT_FALSE(V6PortIsFree(port)) << "twin of " << port;
  // Lines come in port order, not file order, and an unnamed target is shown by its short
  // hostname.
  EXPECT_EQ(run.out.Text(), fmt::format("127.0.0.1:{}\t{}\n127.0.0.1:{}\tpwn\n127.0.0.1:{}\t{}\n", ports[0],
                                        proxy::ShortHostname(Hostname(2)), ports[1], outside,
                                        proxy::ShortHostname(Hostname(3))));
  const state::State saved = home.Load();
  // The stale 1 is replaced by the port bound this time, and the targets are rewritten in port
  // order.
  EXPECT_EQ(saved.ControlPort, run.daemon->ControlPort());
  EXPECT_NE(saved.ControlPort, 1);
  EXPECT_EQ(saved.Targets, (std::vector<state::Target>{
                               {Hostname(2), "", ports[0]}, {Hostname(1), "pwn", ports[1]}, {Hostname(3), "", outside}}));
}

TEST(RestoreTest, LostPortsCascadeUpwards) {
  HomeDir home;
  const auto ports = FreeLocalPorts(3);
  // Targets are restored from the lowest saved port up. With free ports 13370, 13371 and 13372 and
  // the first one held, "first" moves to 13371. That was the second target's port, so the second
  // moves on to 13372.
  HeldPort held(ports[0]);
  home.Write({0, {{Hostname(2), "", ports[1]}, {Hostname(1), "first", ports[0]}}});
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  EXPECT_EQ(run.err.Lines(), (std::vector<std::string>{
                                 fmt::format(kMoved, "first", ports[0], ports[1]),
                                 fmt::format(kMoved, proxy::ShortHostname(Hostname(2)), ports[1], ports[2]),
                             }));
  // The new ports are saved, so the next start begins from where the targets are now.
  EXPECT_EQ(home.Load().Targets,
            (std::vector<state::Target>{{Hostname(1), "first", ports[1]}, {Hostname(2), "", ports[2]}}));
}

// Only 127.0.0.1 decides where a saved target goes; a port another program
// holds on [::1] costs the target its twin there, told in one line after any
// moved-port line of the same target.
TEST(RestoreTest, PortTakenOnV6LoopbackKeepsTheSavedPortWithOneLine) {
  HomeDir home;
  const auto ports = FreeLocalPorts(3);
  HeldPort v6_first(ports[0], false, true, Family::kV6);
  HeldPort v4_second(ports[1]);
  HeldPort v6_third(ports[2], false, true, Family::kV6);
  home.Write({0, {{Hostname(1), "a", ports[0]}, {Hostname(2), "b", ports[1]}}});
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  EXPECT_EQ(run.err.Lines(), (std::vector<std::string>{
                                 TwinTakenLine("a", ports[0]),
                                 fmt::format(kMoved, "b", ports[1], ports[2]),
                                 TwinTakenLine("b", ports[2]),
                             }));
  // A missing twin does not change the printed address, and it does not send the target on to
  // another port.
  EXPECT_EQ(run.out.Text(), fmt::format("127.0.0.1:{}\ta\n127.0.0.1:{}\tb\n", ports[0], ports[2]));
  EXPECT_EQ(home.Load().Targets,
            (std::vector<state::Target>{{Hostname(1), "a", ports[0]}, {Hostname(2), "b", ports[2]}}));
}

TEST(RestoreTest, UnusableAndDuplicateEntriesAreDropped) {
  HomeDir home;
  const auto ports = FreeLocalPorts(3);
  // A well-formed name under the web suffix, so it is the kind of hostname that gets it refused.
  const std::string web = "abcdefghijklmnopqrstuvwx." + std::string(proxy::WebSuffix);
  home.Write({0,
              {
                  {Hostname(1), "later", ports[2]},   // the same hostname with a higher saved port
                  {web, "site", ports[2]},            // a web hostname
                  {Hostname(1), "42", ports[1]},      // kept: the lowest saved port wins
                  {"  " + Hostname(2) + "\t", "", 0},  // port 0: lowest free port, no moved line
              }});
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  // The messages follow the order of restoring. Both dropped entries were saved with ports[2], and
  // they are reported in file order. The first names ports[1], where the surviving entry already
  // serves.
  EXPECT_EQ(run.err.Lines(),
            (std::vector<std::string>{
                fmt::format("dropping unusable target from the state file: \"{}\" is already registered on 127.0.0.1:{}",
                            Hostname(1), ports[1]),
                "dropping unusable target from the state file: " + proxy::NormalizeHostname(web).error().message(),
            }));
  // The entry with port 0 gets ports[0], the lowest free one, and its hostname has lost the
  // surrounding blanks.
  const std::vector<control::Target> expected{{Hostname(2), "", ports[0], control::LocalAddr(ports[0])},
                                              {Hostname(1), "42", ports[1], control::LocalAddr(ports[1])}};
  EXPECT_EQ(run.daemon->List(), expected);
  EXPECT_TRUE(PortIsFree(ports[2]));  // the dropped duplicate holds nothing
  EXPECT_EQ(home.Load().Targets,
            (std::vector<state::Target>{{Hostname(2), "", ports[0]}, {Hostname(1), "42", ports[1]}}));
}

TEST(RestoreTest, NumericSavedNameIsRestoredAsIs) {
  HomeDir home;
  const auto port = FreeLocalPorts(1)[0];
  // The bytes in front of the hostname must be gone after the restore, while the name keeps its
  // leading zeros as text and is not taken for a port.
  home.Write({0, {{"\xC2\xA0" + Hostname(1), "007", port}}});
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  EXPECT_EQ(run.daemon->List(), (std::vector<control::Target>{{Hostname(1), "007", port, control::LocalAddr(port)}}));
  EXPECT_EQ(run.out.Text(), fmt::format("127.0.0.1:{}\t007\n", port));
  EXPECT_EQ(home.Load().Targets, (std::vector<state::Target>{{Hostname(1), "007", port}}));
}

TEST(RestoreTest, HandEditedNameWithControlCharactersLoadsAndPrintsEscaped) {
  HomeDir home;
  const auto port = FreeLocalPorts(1)[0];
  // Terminal control sequences followed by a carriage return. Printed raw, they could clear the
  // screen and let the fake address overwrite the real one.
  const std::string name = "\x1b]0;pwned\x07\x1b[2J\r127.0.0.1:1 fake";
  home.Write({0, {{Hostname(1), name, port}}});
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  // The name itself is kept, in the registry and in the file.
  EXPECT_EQ(run.daemon->List().at(0).Name, name);
  // In the output each control character becomes a backslash, an x and two hex digits, so the
  // carriage return appears as \x0d and the target stays on one line.
  EXPECT_EQ(run.out.Text(), fmt::format("127.0.0.1:{}\t\\x1b]0;pwned\\x07\\x1b[2J\\x0d127.0.0.1:1 fake\n", port));
  EXPECT_EQ(home.Load().Targets.at(0).Name, name);
}

TEST(RestoreTest, FullRangeLogsTheShortHostname) {
  HomeDir home;
  // The holders must live until the test ends. Keeping them behind pointers means that growth of
  // the vector leaves each one in place.
  std::vector<std::unique_ptr<HeldPort>> held;
  for (std::int64_t port = 13370; port <= 13869; ++port) {
    // A port that is already in use needs no holder, as the daemon cannot get it either.
    if (PortIsFree(port)) held.push_back(std::make_unique<HeldPort>(port));
  }
  home.Write({0, {{Hostname(1), "named", 0}}});
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  // The line gives the short hostname although the entry has a name.
  EXPECT_EQ(run.err.Lines(), (std::vector<std::string>{proxy::ShortHostname(Hostname(1)) +
                                                       ": no free local port between 13370 and 13869"}));
  // Start succeeds all the same, and the file it then saves lists the targets being served, here
  // none.
  EXPECT_TRUE(home.Load().Targets.empty());
  EXPECT_EQ(run.out.Text(), "");
}

TEST(CloseTest, FreesEveryPortAndKeepsTheStateFile) {
  HomeDir home;
  const auto ports = FreeLocalPorts(2);
  home.Write({0, {{Hostname(1), "a", ports[0]}}});
  Running run;
  ASSERT_FALSE(run.started) << run.started.message();
  ASSERT_TRUE(run.daemon->Add(Hostname(2), "b", ports[1]).ok());
  // Read before Close, which resets the stored port to 0.
  const auto control = run.daemon->ControlPort();
  // Taken after Add, so it covers both a restored target and one added while running.
  const state::State before = home.Load();

  EXPECT_FALSE(run.daemon->Close());
  EXPECT_TRUE(run.daemon->List().empty());
  // Both loopback addresses must be released, since the next start binds both for each target.
  for (std::int64_t port : ports) {
    EXPECT_TRUE(PortIsFree(port)) << port;
    EXPECT_TRUE(V6PortIsFree(port)) << port;
  }
  EXPECT_TRUE(PortIsFree(control));
  EXPECT_EQ(run.daemon->ControlPort(), 0);
  // Close empties the registry without saving it. Otherwise the next start would find no targets.
  EXPECT_EQ(home.Load(), before);
  EXPECT_EQ(before.Targets.size(), 2u);

  // Late registry operations must not overwrite what the next start restores.
  EXPECT_FALSE(run.daemon->Add(Hostname(3), "", 0).ok());
  // Both operations fail after Close, and neither logs anything.
  EXPECT_FALSE(run.daemon->Remove("a").ok());
  EXPECT_EQ(home.Load(), before);
  EXPECT_EQ(run.err.Text(), "");

  // The next daemon serves the same targets on the same ports.
  Running next;
  ASSERT_FALSE(next.started) << next.started.message();
  // The target added at run time returns along with the restored one, each on its old port.
  EXPECT_EQ(next.out.Text(), fmt::format("127.0.0.1:{}\ta\n127.0.0.1:{}\tb\n", ports[0], ports[1]));
}

TEST(CloseTest, CloseWithoutStart) {
  HomeDir home;
  auto d = New({});
  // Nothing has been started, so there is no server to close and no lock to release. Close must
  // cope with both being absent.
  EXPECT_FALSE(d->Close());
  EXPECT_EQ(d->ControlPort(), 0);
}

TEST(LogTest, DefaultsToStandardErrorOneLineEach) {
  HomeDir home;
  // Neither hostname is usable, so each entry yields one log line, and the differing ports fix
  // their order.
  home.Write({0, {{"not-a-hostname", "", 0}, {"still.not", "", 1}}});
  Capture out;
  Capture err;
  // Redirects std::cerr into the capture, because the options below name no log stream. The old
  // buffer is kept so that it can be put back.
  std::streambuf* saved = std::cerr.rdbuf(err.rdbuf());
  {
    Options options;
    options.Out = &out;
    auto d = New(options);
    EXPECT_FALSE(d->Start());
    EXPECT_FALSE(d->Close());
  }
  // Must happen before the capture is destroyed, or std::cerr would keep a dangling buffer. The
  // checks in the block are therefore EXPECT: a failing ASSERT would return without getting here.
  std::cerr.rdbuf(saved);
  const std::string text = err.Text();
  EXPECT_EQ(text, "dropping unusable target from the state file: " +
                      proxy::NormalizeHostname("not-a-hostname").error().message() +
                      "\ndropping unusable target from the state file: " +
                      proxy::NormalizeHostname("still.not").error().message() + "\n");
}

}  // namespace
}  // namespace brenvo::daemon
