// The registry through the public operations of a started daemon, and on its
// own with stand-in effects where a daemon cannot show a rule.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <limits>

#include "base/quote.h"
#include "daemon/daemon.h"
#include "daemon/daemon_test_support.h"
#include "daemon/registry.h"

namespace brenvo::daemon {
namespace {

using namespace test_support;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(run_.started) << run_.started.message(); }

  Daemon& d() { return *run_.daemon; }

  control::AddResponse MustAdd(const std::string& hostname, const std::string& name = "", std::int64_t port = 0) {
    auto added = d().Add(hostname, name, port);
    EXPECT_TRUE(added.ok()) << added.error().message();
    return added.ok() ? *added : control::AddResponse{};
  }

  std::string AddError(const std::string& hostname, const std::string& name = "", std::int64_t port = 0) {
    auto added = d().Add(hostname, name, port);
    EXPECT_FALSE(added.ok()) << hostname << " " << name << " " << port;
    return added.ok() ? "" : added.error().message();
  }

  /// The state file's targets, which must equal the registry after a change.
  std::vector<state::Target> Saved() { return home_.Load().Targets; }

  static std::vector<state::Target> AsSaved(const std::vector<control::Target>& views) {
    std::vector<state::Target> saved;
    for (const auto& v : views) saved.push_back({v.Hostname, v.Name, v.LocalPort});
    return saved;
  }

  HomeDir home_;
  Running run_;
};

TEST_F(RegistryTest, NewTargetsTakeRequestedOrAutomaticPorts) {
  const auto lowest = FreeLocalPorts(1)[0];
  const auto outside = FreeOutsidePort();

  const auto automatic = MustAdd(Hostname(1));
  EXPECT_EQ(automatic, (control::AddResponse{{Hostname(1), "", lowest, control::LocalAddr(lowest)}, false, false, 0}));

  const auto pinned = MustAdd(Hostname(2), "pwn", outside);
  EXPECT_EQ(pinned, (control::AddResponse{{Hostname(2), "pwn", outside, control::LocalAddr(outside)}, false, false, outside}));

  const auto next = FreeLocalPorts(1)[0];
  const auto busy = FreeOutsidePort();
  HeldPort held(busy);
  const auto moved = MustAdd(Hostname(3), "", busy);
  EXPECT_EQ(moved, (control::AddResponse{{Hostname(3), "", next, control::LocalAddr(next)}, false, true, busy}));

  // Each target also listens on [::1] at its port, and says nothing of it.
  for (std::int64_t port : {lowest, outside, next}) {
    EXPECT_FALSE(PortIsFree(port)) << port;
    EXPECT_FALSE(V6PortIsFree(port)) << port;
  }
  EXPECT_EQ(run_.err.Text(), "");
  EXPECT_EQ(Saved(), AsSaved(d().List()));
  EXPECT_EQ(home_.Load().ControlPort, d().ControlPort());
}

// Another program on [::1] at the port leaves the target on 127.0.0.1 alone,
// and the user is told once, when the target is registered: a tool that
// tries ::1 first waits out a refusal on every connect.
TEST_F(RegistryTest, PortTakenOnV6LoopbackIsToldOnceTheTargetIsRegistered) {
  const auto ports = FreeLocalPorts(2);
  HeldPort v6_only_program(ports[0], false, true, Family::kV6);

  // An add that fails leaves no target to tell about.
  testsupport::WriteFileOrDie(home_.path() / "file", "x");
  HomeDir::Use(home_.path() / "file" / "home");
  ASSERT_FALSE(d().Add(Hostname(1), "heap", 0).ok());
  HomeDir::Use(home_.path());
  EXPECT_EQ(run_.err.Text(), "");

  const auto added = MustAdd(Hostname(1), "heap");
  EXPECT_EQ(added.Target, (control::Target{Hostname(1), "heap", ports[0], control::LocalAddr(ports[0])}));
  EXPECT_FALSE(added.Reassigned);
  MustAdd(Hostname(1), "heap");  // known already: nothing opened, nothing said
  MustAdd(Hostname(2));          // its twin binds
  EXPECT_FALSE(V6PortIsFree(ports[1]));
  EXPECT_EQ(run_.err.Lines(), std::vector<std::string>{TwinTakenLine("heap", ports[0])});
  EXPECT_EQ(Saved(), AsSaved(d().List()));
}

TEST_F(RegistryTest, ExistingHostnameKeepsItsPortAndMayBeRenamed) {
  const auto first = MustAdd(Hostname(1), "old");
  const auto port = first.Target.LocalPort;

  // Nothing to change: the file is not rewritten (it would reappear).
  std::filesystem::remove(home_.StateFile());
  const control::AddResponse unchanged{{Hostname(1), "old", port, control::LocalAddr(port)}, true, false, 0};
  EXPECT_EQ(MustAdd(Hostname(1)), unchanged);
  EXPECT_EQ(MustAdd(Hostname(1), "", port), unchanged);
  EXPECT_EQ(MustAdd(Hostname(1), "old", port), unchanged);
  EXPECT_EQ(MustAdd("  " + Hostname(1) + "\n"), unchanged);  // trimmed, same target
  EXPECT_FALSE(std::filesystem::exists(home_.StateFile()));

  EXPECT_EQ(AddError(Hostname(1), "", port + 1),
            fmt::format("old is already registered on 127.0.0.1:{}; remove it before pinning another local port", port));

  const auto renamed = MustAdd(Hostname(1), "new", port);
  EXPECT_EQ(renamed, (control::AddResponse{{Hostname(1), "new", port, control::LocalAddr(port)}, true, false, 0}));
  EXPECT_EQ(Saved(), (std::vector<state::Target>{{Hostname(1), "new", port}}));

  // Without a name the pinning message falls back to the short hostname.
  const auto unnamed = MustAdd(Hostname(2)).Target.LocalPort;
  EXPECT_EQ(AddError(Hostname(2), "", 1),
            fmt::format("{} is already registered on 127.0.0.1:{}; remove it before pinning another local port",
                        proxy::ShortHostname(Hostname(2)), unnamed));
}

TEST_F(RegistryTest, RefusalsComeInOrderAndChangeNothing) {
  MustAdd(Hostname(1), "pwn");
  const auto before = d().List();
  const std::string bad_host = "nope";
  const std::string bad_host_message = proxy::NormalizeHostname(bad_host).error().message();
  const std::string pin = fmt::format("pwn is already registered on 127.0.0.1:{}; remove it before pinning another "
                                      "local port",
                                      before[0].LocalPort);
  const std::int64_t other = before[0].LocalPort == 13370 ? 13371 : 13370;
  struct Case {
    std::string hostname;
    std::string name;
    std::int64_t port;
    std::string message;
  };
  const Case cases[] = {
      // the hostname first, even with a bad port and a bad name
      {bad_host, "42", 70000, bad_host_message},
      {"abcdefghijklmnopqrstuvwx." + std::string(proxy::WebSuffix), "", 0,
       proxy::NormalizeHostname("abcdefghijklmnopqrstuvwx." + std::string(proxy::WebSuffix)).error().message()},
      // then the range, before the pinning conflict
      {Hostname(1), "", 65536, "local port 65536 is out of range"},
      {Hostname(2), "", -1, "local port -1 is out of range"},
      {Hostname(1), "", std::numeric_limits<std::int64_t>::min(),
       fmt::format("local port {} is out of range", std::numeric_limits<std::int64_t>::min())},
      // then the pinning conflict, before the name
      {Hostname(1), "42", other, pin},
      // then the name
      {Hostname(1), "42", 0, "name \"42\" is a number, which would collide with a local port selector"},
      {Hostname(2), "-7", 0, "name \"-7\" is a number, which would collide with a local port selector"},
      {Hostname(2), "+7", 0, "name \"+7\" is a number, which would collide with a local port selector"},
      {Hostname(2), "007", 0, "name \"007\" is a number, which would collide with a local port selector"},
      {Hostname(2), "pwn", 0, "name \"pwn\" is already used by another target"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(home_.StateFile());
    const auto free_before = FreeLocalPorts(1)[0];
    EXPECT_EQ(AddError(c.hostname, c.name, c.port), c.message);
    EXPECT_EQ(d().List(), before) << c.message;
    EXPECT_FALSE(std::filesystem::exists(home_.StateFile())) << c.message;
    EXPECT_TRUE(PortIsFree(free_before)) << c.message;  // a refused name binds nothing
  }
  // %q quoting of a name that needs escapes.
  MustAdd(Hostname(3), "a\"b\\c");
  EXPECT_EQ(AddError(Hostname(4), "a\"b\\c"), "name " + Quote("a\"b\\c") + " is already used by another target");
}

TEST_F(RegistryTest, NameRules) {
  MustAdd(Hostname(1), "pwn");
  EXPECT_EQ(MustAdd(Hostname(1), "pwn").Target.Name, "pwn");  // its own name again
  struct Case {
    int host;
    std::string name;
  };
  const Case accepted[] = {
      {2, "x42"},
      {3, "42x"},
      {4, "12345678901234567890"},  // beyond 64 bits: not a number selector
      {5, Hostname(1)},             // another target's hostname
      {6, "with spaces"},
  };
  for (const Case& c : accepted) {
    EXPECT_EQ(MustAdd(Hostname(c.host), c.name).Target.Name, c.name);
  }
  EXPECT_EQ(Saved(), AsSaved(d().List()));

  // Names reach terminals: no control character gets in, by a new target or
  // by a rename, and nothing changes.
  const auto before = d().List();
  for (const std::string& name : std::vector<std::string>{"\x1b]0;pwned\x07", std::string("nul\0x", 5), "cr\r", "del\x7f", "c1\xc2\x9b"}) {
    for (int host : {1, 7}) {
      auto refused = d().Add(Hostname(host), name, 0);
      ASSERT_FALSE(refused.ok()) << Quote(name);
      EXPECT_EQ(refused.error().message(), fmt::format("name {} holds control characters", Quote(name)));
    }
  }
  EXPECT_EQ(d().List(), before);
}

TEST_F(RegistryTest, RemoveBySelectorThenNoMatch) {
  MustAdd(Hostname(1), "one");
  MustAdd(Hostname(2), "two");
  const auto third = MustAdd(Hostname(3)).Target;
  const auto all = d().List();

  auto by_name = d().Remove("one");
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name->Hostname, Hostname(1));
  EXPECT_TRUE(PortIsFree(by_name->LocalPort));
  EXPECT_TRUE(V6PortIsFree(by_name->LocalPort));

  auto by_hostname = d().Remove(Hostname(2));
  ASSERT_TRUE(by_hostname.ok());
  EXPECT_EQ(by_hostname->Name, "two");

  const std::string padded = "0" + std::to_string(third.LocalPort);
  auto by_port = d().Remove(padded);
  ASSERT_TRUE(by_port.ok());
  EXPECT_EQ(*by_port, third);
  EXPECT_TRUE(PortIsFree(third.LocalPort));
  EXPECT_TRUE(V6PortIsFree(third.LocalPort));

  EXPECT_TRUE(d().List().empty());
  EXPECT_TRUE(Saved().empty());
  for (const std::string& selector : {std::string("one"), Hostname(2), padded, std::string("a/b")}) {
    auto again = d().Remove(selector);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "no target matches " + Quote(selector));
  }
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(RegistryTest, ListAndStateFileAscendByPort) {
  EXPECT_TRUE(d().List().empty());
  const auto ports = FreeLocalPorts(3);
  MustAdd(Hostname(1), "c", ports[2]);
  MustAdd(Hostname(2), "a", ports[0]);
  MustAdd(Hostname(3), "", ports[1]);
  const auto listed = d().List();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].LocalPort, ports[0]);
  EXPECT_EQ(listed[1].LocalPort, ports[1]);
  EXPECT_EQ(listed[2].LocalPort, ports[2]);
  const state::State saved = home_.Load();
  EXPECT_EQ(saved.ControlPort, d().ControlPort());
  EXPECT_EQ(saved.Targets, (std::vector<state::Target>{
                               {Hostname(2), "a", ports[0]}, {Hostname(3), "", ports[1]}, {Hostname(1), "c", ports[2]}}));
}

TEST_F(RegistryTest, FailedSavesKeepTheDocumentedState) {
  const auto kept = MustAdd(Hostname(1), "old").Target;
  const auto gone = MustAdd(Hostname(2)).Target;
  const state::State on_disk = home_.Load();

  // A state directory below a regular file cannot be created: every save fails.
  testsupport::WriteFileOrDie(home_.path() / "file", "x");
  HomeDir::Use(home_.path() / "file" / "home");

  // A new target is rolled back: not listed, its port free again.
  const auto next = FreeLocalPorts(1)[0];
  auto added = d().Add(Hostname(3), "", 0);
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().message().find("create "), std::string::npos) << added.error().message();
  EXPECT_TRUE(PortIsFree(next));
  EXPECT_TRUE(V6PortIsFree(next));
  EXPECT_EQ(d().List(), (std::vector<control::Target>{kept, gone}));

  // A rename stays in memory.
  auto renamed = d().Add(Hostname(1), "new", 0);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(d().List()[0].Name, "new");

  // A removal stays done.
  auto removed = d().Remove(Hostname(2));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(d().List().size(), 1u);
  EXPECT_TRUE(PortIsFree(gone.LocalPort));
  EXPECT_TRUE(V6PortIsFree(gone.LocalPort));

  HomeDir::Use(home_.path());
  EXPECT_EQ(home_.Load(), on_disk);  // the file still has the old name and both targets

  // The next successful save catches up.
  MustAdd(Hostname(4));
  EXPECT_EQ(Saved(), AsSaved(d().List()));
  EXPECT_EQ(Saved()[0].Name, "new");
}

TEST_F(RegistryTest, StateFileReplacedByDirectoryRollsBackTheNewTarget) {
  MustAdd(Hostname(1));
  const auto before = d().List();
  std::filesystem::remove(home_.StateFile());
  std::filesystem::create_directories(home_.StateFile() / "inside");
  const auto next = FreeLocalPorts(1)[0];
  auto added = d().Add(Hostname(2), "x", 0);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(d().List(), before);
  EXPECT_TRUE(PortIsFree(next));
  // The name was never taken.
  std::filesystem::remove_all(home_.StateFile());
  EXPECT_EQ(MustAdd(Hostname(3), "x").Target.Name, "x");
}

// A registry whose listeners are unbound sockets on automatic ports, whose
// saves are counted, and whose lines are kept.
class StandInRegistry : public ::testing::Test {
 protected:
  RegistryEffects effects() {
    RegistryEffects given;
    given.bind = [this](std::int64_t requested, const std::set<std::int64_t>& held) -> Result<Listener> {
      boost::asio::ip::tcp::acceptor socket(context_);
      socket.open(boost::asio::ip::tcp::v4());
      std::int64_t port = kFirstLocalPort;
      while (held.count(port) != 0) ++port;
      return Listener{std::move(socket), requested != 0 ? requested : port, false};
    };
    given.serve = [this](const std::shared_ptr<target>& t) { served_.push_back(t); };
    given.save = [this](std::vector<state::Target> targets) {
      saved_.push_back(std::move(targets));
      return Error();
    };
    given.log = [this](const std::string& line) { lines_.push_back(line); };
    return given;
  }

  boost::asio::io_context context_;
  std::vector<std::shared_ptr<target>> served_;
  std::vector<std::vector<state::Target>> saved_;
  std::vector<std::string> lines_;
  Registry registry_{effects()};
};

// A request that reaches the registry after Close must not save the emptied
// registry over the file that the next start restores.
TEST_F(StandInRegistry, AfterCloseNothingChangesAndNothingIsSaved) {
  ASSERT_TRUE(registry_.Add(Hostname(1), "heap", 0).ok());
  ASSERT_EQ(saved_.size(), 1u);
  registry_.Close();
  EXPECT_FALSE(served_[0]->listener.is_open());
  EXPECT_EQ(registry_.Add(Hostname(2), "", 0).error().message(), "the daemon is shutting down");
  EXPECT_EQ(registry_.Add(Hostname(1), "stack", 0).error().message(), "the daemon is shutting down");
  EXPECT_EQ(registry_.Remove("heap").error().message(), "the daemon is shutting down");
  EXPECT_EQ(saved_.size(), 1u);
  EXPECT_TRUE(registry_.List().empty());
}

TEST_F(StandInRegistry, RestoreKeepsTheLowestSavedPortOfAHostnameAndSavesNothing) {
  registry_.Restore({{Hostname(1), "late", 13372}, {"not a hostname", "", 13370}, {Hostname(1), "early", 13371}});
  ASSERT_EQ(registry_.List().size(), 1u);
  EXPECT_EQ(registry_.List()[0].Name, "early");
  EXPECT_EQ(registry_.List()[0].LocalPort, 13371);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("dropping unusable target from the state file: ", 0), 0u) << lines_[0];
  EXPECT_EQ(lines_[1], "dropping unusable target from the state file: " + Quote(Hostname(1)) +
                           " is already registered on 127.0.0.1:13371");
  EXPECT_TRUE(saved_.empty());
  ASSERT_FALSE(registry_.Persist());
  EXPECT_EQ(saved_, (std::vector<std::vector<state::Target>>{{{Hostname(1), "early", 13371}}}));
}

}  // namespace
}  // namespace brenvo::daemon
