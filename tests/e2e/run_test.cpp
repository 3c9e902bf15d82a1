// The daemon's life as `run` hosts it: start, refusal of a second daemon,
// control ports, shutdown by signal and restore after a restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "scenario.h"

namespace brenvo::e2e {
namespace {

TEST_F(Scenario, InterruptEndsCleanlyAndSecondRunIsRefused) {
  auto daemon = StartDaemon();
  // A state without a port gives -1, so the check below also shows that the daemon saved its port
  // before StartDaemon took it as ready.
  const int port = SavedControlPort(ReadState());
  ASSERT_GT(port, 0);

  // This run asks for port 0, yet the refusal must name the first daemon's port as the state file
  // has it.
  const Outcome second = Cli({"run", "--control-port", "0"});
  EXPECT_EQ(second.err, "brenvo-proxy: a daemon is already running on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(Cli({"list"}).exit_code, 0) << "the first daemon must not be disturbed";

  const Outcome stopped = StopDaemon(daemon);
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.out, "");
  // The bytes e2 80 94 are a dash in UTF-8. StartDaemon waited for this very line, and the exact
  // match shows that the shutdown logs nothing after it.
  EXPECT_EQ(stopped.err, "no targets registered yet \xe2\x80\x94 add one with: brenvo-proxy add <hostname>\n");
}

TEST_F(Scenario, TerminateSignalAlsoEndsCleanly) {
  SKIP_ON_WINDOWS("terminate is a console close, log-off or shutdown event there, which no signal raises");
  auto daemon = StartDaemon();
  // StopDaemon would send SIGINT, so this test signals and waits by itself.
  daemon->Signal(SIGTERM);
  const Outcome o = daemon->Wait(std::chrono::seconds(15));
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "");
}

TEST_F(Scenario, ControlPortFlag) {
  {
    // The flag takes hexadecimal: 3*4096 + 4*256 + 4*16 + 6 = 13382, which the state file holds in
    // decimal.
    auto daemon = StartDaemon(0, {"--control-port", "0x3446"});  // 13382
    EXPECT_EQ(SavedControlPort(ReadState()), 13382);
    EXPECT_EQ(Cli({"list"}).exit_code, 0);
    StopDaemon(daemon);
  }
  // The first daemon is stopped by now, so the failure is about the port itself: 70000 is above
  // 65535. Searching backwards from position 0 makes rfind a prefix check, which leaves the rest
  // of the message open.
  const Outcome tooBig = Cli({"run", "--control-port", "70000"});
  EXPECT_EQ(tooBig.err.rfind("brenvo-proxy: open control port: ", 0), 0u) << tooBig.err;
  EXPECT_EQ(tooBig.exit_code, 1);

  const Outcome notNumber = Cli({"run", "--control-port", "abc"});
  EXPECT_EQ(notNumber.err.rfind("brenvo-proxy: invalid argument \"abc\" for \"--control-port\" flag: ", 0), 0u)
      << notNumber.err;
  EXPECT_EQ(notNumber.exit_code, 1);
}

TEST_F(Scenario, RestartServesTheSameTargetsOnTheirPorts) {
  const std::string a = Host("abcdefghijklmnopqrstuvwx");
  const std::string b = Host("bcdefghijklmnopqrstuvwxy-31337");
  {
    auto daemon = StartDaemon();
    ASSERT_EQ(Cli({"add", a, "--name", "crypto"}).exit_code, 0);
    ASSERT_EQ(Cli({"add", b, "--port", "9000"}).exit_code, 0);
    // The first daemon has to be gone before the next one starts on the same home, or that one
    // would be refused.
    EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
  }
  // Stopping leaves the state file as it was: the next run serves the same.
  EXPECT_NE(ReadState().find("\"name\": \"crypto\""), std::string::npos);

  auto daemon = StartDaemon(2);
  // A target without a name shows the first eight characters of its id, an ellipsis (e2 80 a6 in
  // UTF-8) and the suffix. The lines are ordered by port, so 9000 comes first although it was
  // added second.
  const std::string bShort = "bcdefghi\xe2\x80\xa6." + Suffix();
  EXPECT_EQ(daemon->OutSoFar(), "127.0.0.1:9000   " + bShort + "\n127.0.0.1:13370  crypto\n");
  const Outcome list = Cli({"list"});
  EXPECT_EQ(list.out, "127.0.0.1:9000   " + bShort + "\n127.0.0.1:13370  crypto\n");

  // The restored targets really relay.
  const int fd = ConnectLocal(13370);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "ping"));
  EXPECT_EQ(ReadExactly(fd, 4), "ping");
  ::close(fd);
  StopDaemon(daemon);
}

TEST_F(Scenario, RestoreMovesTargetsWhoseSavedPortsAreTaken) {
  WriteState("{\n  \"controlPort\": 0,\n  \"targets\": [\n"
             "    {\"hostname\": \"" + Host("abcdefghijklmnopqrstuvwx") + "\", \"localPort\": 13370},\n"
             "    {\"hostname\": \"" + Host("cdefghijklmnopqrstuvwxyz") + "\", \"name\": \"heap\", \"localPort\": 13371},\n"
             "    {\"hostname\": \"abcdefghijklmnopqrstuvwx." + std::string(BRENVO_WEB_SUFFIX) + "\", \"localPort\": 13375}\n"
             "  ]\n}\n");
  // Another program holds 13370.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(13370);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port has to be taken before the daemon starts, or the first target would get 13370 and
  // nothing would move.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  // Two of the three saved targets survive, so two lines mean ready. The first finds 13370 held
  // and moves to 13371; that is the saved port of "heap", which in turn moves to 13372.
  auto daemon = StartDaemon(2);
  const std::string aShort = "abcdefgh\xe2\x80\xa6." + Suffix();
  EXPECT_EQ(daemon->OutSoFar(), "127.0.0.1:13371  " + aShort + "\n127.0.0.1:13372  heap\n");
  const std::string err = daemon->ErrSoFar();
  EXPECT_NE(err.find("dropping unusable target from the state file: "), std::string::npos) << err;
  EXPECT_NE(err.find(aShort + ": local port 13370 was in use, now on 13371 \xe2\x80\x94 re-point your tool\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("heap: local port 13371 was in use, now on 13372 \xe2\x80\x94 re-point your tool\n"),
            std::string::npos)
      << err;
  const std::string state = ReadState();
  EXPECT_NE(state.find("\"localPort\": 13372"), std::string::npos) << state;
  // The unusable target is dropped from the file as well, not just left out of this run.
  EXPECT_EQ(state.find(BRENVO_WEB_SUFFIX), std::string::npos) << state;
  StopDaemon(daemon);
  ::close(holder);
}

}  // namespace
}  // namespace brenvo::e2e
