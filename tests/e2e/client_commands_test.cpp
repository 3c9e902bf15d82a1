// add, list and remove as a user types them, against a real daemon.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "scenario.h"

namespace brenvo::e2e {
namespace {

// One typed command with the exact text expected on each stream, so a message on the wrong stream
// fails too.
struct Step {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int exit_code;
};

// The steps share one daemon and build on each other: ports and names taken by earlier rows decide
// what later rows print, so rows cannot be reordered or dropped on their own.
TEST_F(Scenario, SessionTranscript) {
  auto daemon = StartDaemon();
  const std::string a = Host("abcdefghijklmnopqrstuvwx");
  const std::string b = Host("bcdefghijklmnopqrstuvwxy-31337");
  const std::string c = Host("cdefghijklmnopqrstuvwxyz");
  // The escape is the UTF-8 form of the ellipsis character. An unnamed target is shown by the
  // first eight letters of its id, the ellipsis and the suffix.
  const std::string aShort = "abcdefgh\xe2\x80\xa6." + Suffix();
  const std::string cShort = "cdefghij\xe2\x80\xa6." + Suffix();

  // The first target gets 13370 and alpha pins 8080. When the third asks for 8080 as well, it ends
  // up on 13371, since 13370 is also taken. In the two-line list, 8080 comes first although it was
  // added second, and its extra space lines the labels up.
  const Step steps[] = {
      {{"list"}, "", "no targets registered\n", 0},
      {{"add", a}, "127.0.0.1:13370  " + aShort + "\n", "", 0},
      {{"add", b, "--name", "alpha", "--port", "8080"}, "127.0.0.1:8080  alpha\n", "", 0},
      {{"add", a}, "127.0.0.1:13370  " + aShort + "\n", "already registered\n", 0},
      {{"list"}, "127.0.0.1:8080   alpha\n127.0.0.1:13370  " + aShort + "\n", "", 0},
      {{"add", c, "--port", "8080"},
       "127.0.0.1:13371  " + cShort + "\n",
       "local port 8080 was in use, using 13371 instead\n",
       0},
      {{"rm", "alpha"}, "removed alpha (127.0.0.1:8080)\n", "", 0},
      {{"remove", "13370"}, "removed " + aShort + " (127.0.0.1:13370)\n", "", 0},
      {{"remove", "nothing"}, "", "brenvo-proxy: no target matches \"nothing\"\n", 1},
      {{"add", "foo"}, "", "brenvo-proxy: \"foo\" is not a challenge hostname, which looks like <id>." + Suffix() + "\n", 1},
      {{"add"}, "", "brenvo-proxy: accepts 1 arg(s), received 0\n", 1},
  };
  // EXPECT lets the remaining steps run after a mismatch, and `typed` puts the command line into
  // the failure message.
  for (const auto& step : steps) {
    const Outcome o = Cli(step.args);
    std::string typed;
    for (const auto& w : step.args) typed += " " + w;
    EXPECT_EQ(o.out, step.out) << "$ brenvo-proxy" << typed;
    EXPECT_EQ(o.err, step.err) << "$ brenvo-proxy" << typed;
    EXPECT_EQ(o.exit_code, step.exit_code) << "$ brenvo-proxy" << typed;
  }

  // The state file follows every change: only the last target is left.
  const std::string state = ReadState();
  EXPECT_NE(state.find("\"localPort\": 13371"), std::string::npos) << state;
  EXPECT_EQ(state.find("13370"), std::string::npos) << state;
  EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
}

TEST_F(Scenario, RenameAndPinningConflictOfARegisteredHostname) {
  auto daemon = StartDaemon();
  const std::string a = Host("abcdefghijklmnopqrstuvwx");
  ASSERT_EQ(Cli({"add", a}).exit_code, 0);

  // Adding a known hostname with a new name renames it and keeps its port. The name heap set here
  // is what the duplicate-name row and the white-space check below rely on.
  Outcome o = Cli({"add", a, "--name", "heap"});
  EXPECT_EQ(o.out, "127.0.0.1:13370  heap\n");
  EXPECT_EQ(o.err, "already registered\n");
  EXPECT_EQ(o.exit_code, 0);

  o = Cli({"add", a, "--port", "13380"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "brenvo-proxy: heap is already registered on 127.0.0.1:13370; remove it before pinning another local "
            "port\n");
  EXPECT_EQ(o.exit_code, 1);

  const std::string web = std::string("abcdefghijklmnopqrstuvwx-8080.") + BRENVO_WEB_SUFFIX;
  // Apart from the web challenge, the rows use a hostname that is not registered, so the port or
  // the name is the cause of the refusal. 65536 is one past the highest port, and 007 is refused
  // because remove also takes a port number, as in `remove 13370`.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"add", Host("cdefghijklmnopqrstuvwxyz"), "--port", "-1"}, "brenvo-proxy: local port -1 is out of range\n"},
      {{"add", Host("cdefghijklmnopqrstuvwxyz"), "--port", "65536"}, "brenvo-proxy: local port 65536 is out of range\n"},
      {{"add", Host("cdefghijklmnopqrstuvwxyz"), "--name", "007"},
       "brenvo-proxy: name \"007\" is a number, which would collide with a local port selector\n"},
      {{"add", Host("cdefghijklmnopqrstuvwxyz"), "--name", "heap"},
       "brenvo-proxy: name \"heap\" is already used by another target\n"},
      {{"add", web},
       "brenvo-proxy: \"" + web + "\" is a web challenge. Open https://" + web +
           " in a browser instead of proxying it\n"},
  };
  for (const auto& r : refusals) {
    o = Cli(r.args);
    EXPECT_EQ(o.err, r.err);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.exit_code, 1);
  }

  // A hostname typed with surrounding white space is the same target.
  o = Cli({"add", "  " + a + "\n"});
  EXPECT_EQ(o.out, "127.0.0.1:13370  heap\n");
  EXPECT_EQ(o.exit_code, 0);
  StopDaemon(daemon);
}

// An HTTP server that is not ours: answers every request with 200 and {}.
class ForeignServer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last, when the socket already listens and port_ is set.
  ForeignServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the socket down, which is how the thread ends.
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        // Content-Length 3 counts the two braces and the newline.
        SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\nConnection: close\r\n\r\n{}\n");
        ::close(c);
      }
    });
  }
  // On Linux the shutdown wakes a thread blocked in accept, which close alone would not do;
  // without it the join could hang.
  ~ForeignServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// Binding to port 0 yields a free port, and closing the socket leaves nobody listening there, so a
// state file naming it looks like one left by a daemon that is gone.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(Scenario, ClientCommandsWithoutADaemon) {
  const std::string noDaemon = "brenvo-proxy: no brenvo-proxy daemon is running (start one with: brenvo-proxy run)\n";
  ForeignServer foreign;
  // Order matters: the row without a state file must come first, because the later rows write one
  // that stays. The last row's file is still in place when the daemon starts below, with the
  // foreign server still running.
  const struct {
    const char* situation;
    std::string state;  // empty: no state file at all
  } situations[] = {
      {"no state file", ""},
      {"stale control port", "{\"controlPort\": " + std::to_string(unusedPort()) + ", \"targets\": []}\n"},
      {"another program on the saved port", "{\"controlPort\": " + std::to_string(foreign.port()) + "}\n"},
  };
  for (const auto& s : situations) {
    if (!s.state.empty()) WriteState(s.state);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"add", Host("abcdefghijklmnopqrstuvwx")}, {"remove", "13370"}}) {
      const Outcome o = Cli(args);
      EXPECT_EQ(o.err, noDaemon) << s.situation << ": " << args[0];
      EXPECT_EQ(o.out, "") << s.situation;
      EXPECT_EQ(o.exit_code, 1) << s.situation;
    }
    // A refused hostname is reported as such even without a daemon.
    const Outcome bad = Cli({"add", "foo"});
    EXPECT_EQ(bad.err,
              "brenvo-proxy: \"foo\" is not a challenge hostname, which looks like <id>." + Suffix() + "\n");
  }

  // With another program on the saved port, run starts all the same.
  auto daemon = StartDaemon();
  // Success here shows that clients now reach the new daemon and not the foreign server, which
  // they took for no daemon above.
  EXPECT_EQ(Cli({"list"}).exit_code, 0);
  StopDaemon(daemon);
}

TEST_F(Scenario, DamagedStateFileStopsDaemonAndClients) {
  // The JSON breaks off after the comma, so it cannot be parsed.
  WriteState("{\"controlPort\": 1234,");
  const std::string prefix = "brenvo-proxy: parse " + ProgramStateFile() + ": ";
  // `run` is in the list because it too must give up with exit code 1 instead of staying up as a
  // daemon.
  for (const auto& args : std::vector<std::vector<std::string>>{{"run"}, {"list"}, {"remove", "x"}}) {
    const Outcome o = Cli(args);
    // rfind with position 0 matches only at the very start, so this checks the prefix and leaves
    // the parser's own wording open.
    EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
    EXPECT_EQ(o.exit_code, 1);
  }
  // Nothing repairs or rewrites the damaged file.
  EXPECT_EQ(ReadState(), "{\"controlPort\": 1234,");
}

}  // namespace
}  // namespace brenvo::e2e
