// Every target listens on [::1] as well as on 127.0.0.1: a tool that connects
// to ::1, or to `localhost` where the system prefers ::1 (as Windows does),
// is served at once, while everything the program prints, sends and stores
// names 127.0.0.1 alone.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "sandbox.h"
#include "scenario.h"

namespace brenvo::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kPayload = 100000;
const char* const kAnswer = "received 100000 bytes\n";

// The gateway answers once the tool's half-close has reached it.
class LoopbackV6 : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    StartGateway(testsupport::GatewayMode::kRespondAfterCloseNotify);
  }
};

// A tool's exchange: its bytes, its sending side shut, then everything the
// gateway answers until the end.
std::string requestThenHalfClose(const std::string& address, int port) {
  const int fd = ConnectTo(address, port);
  if (fd < 0) return std::string("cannot connect: ") + std::strerror(errno);
  SendAll(fd, Pattern(kPayload));
  ::shutdown(fd, SHUT_WR);
  std::string answer = ReadToEnd(fd);
  ::close(fd);
  return answer;
}

// Whether connecting to `address`:`port` is refused, given a moment for a
// socket closed by a process that has just ended (Wine's server lets go of
// the sockets of an ended program on its own time).
bool refused(const std::string& address, int port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const int fd = ConnectTo(address, port);
    if (fd < 0) return errno == ECONNREFUSED;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Another program's listener on [::1] alone.
class V6OnlyListener {
 public:
  explicit V6OnlyListener(int port) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    const int only_v6 = 1;
    ok_ = fd_ >= 0 && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6) == 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~V6OnlyListener() { ::close(fd_); }
  V6OnlyListener(const V6OnlyListener&) = delete;
  V6OnlyListener& operator=(const V6OnlyListener&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok_ = false;
};

// The lines of the daemon's log that name [::1].
std::vector<std::string> v6Lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("::1") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST_F(LoopbackV6, ToolsOnEitherLoopbackGetTheSameBytesAndOnly127001IsShown) {
  // localhost leads to ::1 first, as on Windows.
  std::string hosts = "::1 localhost\n127.0.0.1 localhost\n";
  for (const std::string& name : ChallengeHostnames()) hosts += "127.0.0.1 " + name + "\n";
  FileOverlay hosts_file("/etc/hosts", hosts);
  ASSERT_EQ(hosts_file.error(), "");
  const std::string localhost = FirstAddressOf("localhost");
  ASSERT_EQ(localhost, "::1") << "the system must prefer ::1 for localhost";

  auto daemon = StartDaemon();
  const Outcome added = Cli({"add", Host("bcdefghijklmnopqrstuvwxy-31337"), "--name", "pwn"});
  EXPECT_EQ(added.out, "127.0.0.1:13370  pwn\n") << added.err;
  const struct {
    const char* tool;
    std::string address;
  } tools[] = {{"127.0.0.1", "127.0.0.1"}, {"[::1]", "::1"}, {"localhost", localhost}};
  for (const auto& t : tools) EXPECT_EQ(requestThenHalfClose(t.address, 13370), kAnswer) << t.tool;
  ASSERT_TRUE(gateway_->WaitUntil([](const auto& sessions) { return sessions.size() == 3; }, 10s));
  for (const auto& session : gateway_->Sessions()) {
    EXPECT_EQ(session.received, Pattern(kPayload));
    EXPECT_TRUE(session.close_notify);
  }

  // Everything the program shows or keeps names 127.0.0.1.
  EXPECT_EQ(Cli({"list"}).out, "127.0.0.1:13370  pwn\n");
  const int control = SavedControlPort(ReadState());
  const std::string api = AnswerTo(control, HttpRequest("GET", "/v1/targets", control));
  EXPECT_NE(api.find("\"localAddr\":\"127.0.0.1:13370\""), std::string::npos) << api;
  EXPECT_EQ(api.find("::1"), std::string::npos) << api;
  EXPECT_EQ(ReadState().find("::1"), std::string::npos) << ReadState();
  EXPECT_EQ(Cli({"remove", "pwn"}).out, "removed pwn (127.0.0.1:13370)\n");
  const Outcome stopped = StopDaemon(daemon);
  EXPECT_EQ(v6Lines(stopped.out + stopped.err), std::vector<std::string>{}) << "::1 works: nothing to say";
}

TEST_F(LoopbackV6, PortTakenOnV6LoopbackLeavesTheTargetOnIPv4WithOneLine) {
  V6OnlyListener other_program(13370);
  ASSERT_TRUE(other_program.ok()) << std::strerror(errno);
  // The system's words for a port in use: Linux's, or Windows' own sentence.
  const std::string cause = OnWindows() ? ".+" : "address already in use";
  const std::string cShort = "cdefghij\xe2\x80\xa6." + Suffix();
  const std::regex line("heap: \\[::1\\]:13370 is not available \\(" + cause +
                        "\\); serving 127\\.0\\.0\\.1:13370 only");

  // Added, then restored by the next run: each run says it once.
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "restored" : "added");
    auto daemon = StartDaemon(restored ? 2 : 0);
    if (!restored) {
      EXPECT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx"), "--name", "heap"}).out, "127.0.0.1:13370  heap\n");
      EXPECT_EQ(Cli({"add", Host("cdefghijklmnopqrstuvwxyz")}).exit_code, 0);  // on 13371, ::1 free there
    }
    EXPECT_EQ(requestThenHalfClose("127.0.0.1", 13370), kAnswer);
    EXPECT_EQ(requestThenHalfClose("::1", 13371), kAnswer);
    EXPECT_EQ(Cli({"list"}).out, "127.0.0.1:13370  heap\n127.0.0.1:13371  " + cShort + "\n");
    const Outcome stopped = StopDaemon(daemon);
    const auto lines = v6Lines(stopped.err);
    ASSERT_EQ(lines.size(), 1u) << stopped.err;
    EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  }
}

TEST_F(LoopbackV6, RemoveAndStopLeaveNoV6Socket) {
  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx")}).exit_code, 0);
  ASSERT_EQ(Cli({"add", Host("cdefghijklmnopqrstuvwxyz"), "--name", "kept"}).exit_code, 0);
  EXPECT_EQ(requestThenHalfClose("::1", 13370), kAnswer);
  ASSERT_EQ(Cli({"remove", "13370"}).exit_code, 0);
  EXPECT_TRUE(refused("::1", 13370));
  EXPECT_EQ(requestThenHalfClose("::1", 13371), kAnswer);
  StopDaemon(daemon);
  EXPECT_TRUE(refused("::1", 13371));

  // The restored target has its twin again, and loses it with the next stop.
  daemon = StartDaemon(1);
  EXPECT_EQ(requestThenHalfClose("::1", 13371), kAnswer);
  StopDaemon(daemon);
  EXPECT_TRUE(refused("::1", 13371));
}

}  // namespace
}  // namespace brenvo::e2e
