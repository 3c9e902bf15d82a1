// What the daemon must survive: hostile requests on its control port and
// requests from other local users, gateways and tools that misbehave, running
// out of descriptors or disk space, sudden death, a second daemon started at
// the same moment, and names that are terminal control sequences.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "environment.h"
#include "scenario.h"

namespace brenvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Fault : public Scenario {
 protected:
  fs::path stateDir() const { return home_->path() / "home"; }
  int controlPort() const { return SavedControlPort(ReadState()); }
};

// ---- helpers ---------------------------------------------------------------

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string addBody(const std::string& hostname) { return "{\"hostname\":\"" + hostname + "\"}"; }

// The status code of an HTTP answer; -1 when it is none.
int statusOf(const std::string& answer) {
  std::smatch m;
  static const std::regex status("^HTTP/1\\.[01] (\\d{3}) ");
  return std::regex_search(answer, m, status) ? std::stoi(m[1]) : -1;
}

// Whether the peer has ended the connection (end of stream or reset),
// as opposed to it being still open with nothing to read.
bool connectionEnded(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Closes with a reset instead of a FIN.
void resetAndClose(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// "ping" through the target on `port`, with the daemon given until `deadline`
// to answer; a connection that ends without the echo is retried.
bool relaysPing(int port, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    const int fd = ConnectLocal(port);
    if (fd < 0) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const bool echoed =
        SendAll(fd, "ping") && ReadExactly(fd, 4, static_cast<int>(std::max<long>(left.count(), 1))) == "ping";
    ::close(fd);
    if (echoed) return true;
  }
  return false;
}

// A target as a state file records it.
struct Saved {
  std::string hostname;
  int port;
  bool operator==(const Saved&) const = default;
};

std::vector<Saved> savedTargets(const std::string& state) {
  static const std::regex entry("\"hostname\":\\s*\"([^\"]*)\"[^}]*\"localPort\":\\s*(\\d+)");
  std::vector<Saved> saved;
  for (auto it = std::sregex_iterator(state.begin(), state.end(), entry); it != std::sregex_iterator(); ++it) {
    saved.push_back({(*it)[1], std::stoi((*it)[2])});
  }
  return saved;
}

std::string stateWith(const std::vector<Saved>& targets) {
  std::string text = "{\n  \"controlPort\": 0,\n  \"targets\": [\n";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    text += "    {\"hostname\": \"" + targets[i].hostname + "\", \"localPort\": " + std::to_string(targets[i].port) +
            "}" + (i + 1 < targets.size() ? ",\n" : "\n");
  }
  return text + "  ]\n}\n";
}

// The local ports a table ("127.0.0.1:<port>  <label>" lines) shows.
std::vector<int> tablePorts(const std::string& table) {
  static const std::regex address("127\\.0\\.0\\.1:(\\d+)");
  std::vector<int> ports;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), address); it != std::sregex_iterator(); ++it) {
    ports.push_back(std::stoi((*it)[1]));
  }
  return ports;
}

// Names in the state directory that only an interrupted save leaves behind.
std::vector<std::string> temporaryStateFiles(const fs::path& dir) {
  static const std::regex temporary("state\\.json\\.[0-9]+");
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, temporary)) found.push_back(name);
  }
  return found;
}

// ---- the control port ------------------------------------------------------

TEST_F(Fault, OversizedChunkedTrailerGets400AndTheDaemonServesOn) {
  auto daemon = StartDaemon();
  const int port = controlPort();
  ASSERT_GT(port, 0);
  std::string many_fields;
  for (int i = 0; i < 2048; ++i) many_fields += "X-Trailer-" + std::to_string(i) + ": " + std::string(32, 'v') + "\r\n";
  const struct {
    const char* what;
    std::string trailer;
  } cases[] = {
      {"one field of 64 KiB", "X-Big: " + std::string(65536, 'a') + "\r\n"},
      {"many small fields", many_fields},
  };
  // The chunk is a valid add: only the trailer can make it fail.
  const std::string body = addBody(Host("abcdefghijklmnopqrstuvwx"));
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = "POST /v1/targets HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                                "\r\n" + body + "\r\n0\r\n" + c.trailer + "\r\n";
    const int fd = ConnectLocal(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, request);
    const std::string status_line = ReadExactly(fd, 12);
    ::close(fd);
    EXPECT_EQ(status_line, "HTTP/1.1 400");

    const Outcome list = Cli({"list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.err, "no targets registered\n") << "the refused request must add nothing";
  }
  ASSERT_FALSE(daemon->Exited()) << daemon->ErrSoFar();
  EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
}

// A request sent by a child process that runs as `uid`: the answer, or the
// reason the child could not send it.
std::string exchangeAs(uid_t uid, int port, const std::string& request) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // Only system calls from here on: the test process has threads.
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ConnectLocal(port);
    if (fd < 0 || !SendAll(fd, request)) ::_exit(3);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      if (::write(pipe_fds[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buf[4096];
  pollfd p{pipe_fds[0], POLLIN, 0};
  while (::poll(&p, 1, 15000) > 0) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::kill(pid, SIGKILL);  // a no-op unless the child is stuck
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "child failed with status " + std::to_string(WEXITSTATUS(status));
  }
  return answer;
}

TEST_F(Fault, RequestsFromAnotherLocalUserAreRefused) {
  SKIP_ON_WINDOWS("other users are tried with Linux uids");
  auto daemon = StartDaemon();
  const std::string kept = Host("abcdefghijklmnopqrstuvwx");
  ASSERT_EQ(Cli({"add", kept, "--name", "heap"}).exit_code, 0);
  const int port = controlPort();
  constexpr uid_t kNobody = 65534;

  const struct {
    const char* what;
    std::string request;
  } requests[] = {
      {"list", HttpRequest("GET", "/v1/targets", port)},
      {"status", HttpRequest("GET", "/v1/status", port)},
      {"remove", HttpRequest("DELETE", "/v1/targets/heap", port, "{}")},
      {"add", HttpRequest("POST", "/v1/targets", port, addBody(Host("cdefghijklmnopqrstuvwxyz")))},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.what);
    const std::string answer = exchangeAs(kNobody, port, r.request);
    EXPECT_EQ(statusOf(answer), 403) << answer;
    EXPECT_NE(answer.find("\r\n\r\n{\"error\":\""), std::string::npos) << "a JSON error body: " << answer;
  }

  // The same user as the daemon is served, and nothing changed.
  const std::string answer = exchangeAs(0, port, HttpRequest("GET", "/v1/targets", port));
  EXPECT_EQ(statusOf(answer), 200) << answer;
  const Outcome list = Cli({"list"});
  EXPECT_EQ(list.out, "127.0.0.1:13370  heap\n") << list.err;
  StopDaemon(daemon);
}

// ---- shutdown --------------------------------------------------------------

// Targets on 13370 and up: the sandbox's hostnames first, then as many more
// (which only the first ones can relay) as `count` asks for.
std::vector<Saved> manyTargets(std::size_t count) {
  std::vector<std::string> hostnames = ChallengeHostnames();
  for (std::size_t i = hostnames.size(); i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "t%023zu", i);
    hostnames.push_back(Host(id));
  }
  std::vector<Saved> targets;
  for (std::size_t i = 0; i < count; ++i) targets.push_back({hostnames[i], 13370 + static_cast<int>(i)});
  return targets;
}

TEST_F(Fault, StopWithTargetsAndOpenTunnelsIsClean) {
  // Every target's accept is still pending when the stop begins; many of
  // them make it likely that some are still being cancelled when the
  // daemon's parts are destroyed.
  const std::vector<Saved> targets = manyTargets(50);
  const struct {
    const char* what;
    int signal;
  } stops[] = {{"interrupt", SIGINT}, {"terminate", SIGTERM}};
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.what);
    if (OnWindows() && stop.signal == SIGTERM) continue;  // no signal raises terminate there
    WriteState(stateWith(targets));
    auto daemon = StartDaemon(targets.size());
    // One tunnel relaying, one connection waiting for its first byte.
    const int relaying = ConnectLocal(13370);
    ASSERT_GE(relaying, 0);
    ASSERT_TRUE(SendAll(relaying, "ping"));
    EXPECT_EQ(ReadExactly(relaying, 4), "ping");
    const int idle = ConnectLocal(13371);
    ASSERT_GE(idle, 0);

    daemon->Signal(stop.signal);
    const Outcome o = daemon->Wait(15s);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.err, "");
    ::close(relaying);
    ::close(idle);
  }
}

// ---- accepting under a shortage of descriptors -----------------------------

TEST_F(Fault, RunningOutOfDescriptorsPausesAcceptingUntilSomeAreFree) {
  SKIP_ON_WINDOWS("the descriptor limit is set with prlimit");
  // The daemon raises its soft limit to the hard one, so both are set.
  auto daemon = StartDaemon(0, {}, {"prlimit", "--nofile=64:64"});
  ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx"), "--name", "heap"}).exit_code, 0);

  // Far more connections than descriptors: the rest wait in the backlog.
  std::vector<int> tools;
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectLocal(13370);
    if (fd >= 0) tools.push_back(fd);
  }
  EXPECT_EQ(tools.size(), 200u);
  const auto shortage = [&] { return lower(daemon->ErrSoFar()).find("too many open files") != std::string::npos; };
  const auto until = Clock::now() + 15s;
  while (!shortage() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(shortage()) << daemon->ErrSoFar();
  for (int fd : tools) ::close(fd);

  EXPECT_TRUE(relaysPing(13370, Clock::now() + 20s)) << "the target must relay again; log:\n" << daemon->ErrSoFar();
  const Outcome list = Cli({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "127.0.0.1:13370  heap\n");

  std::size_t shortage_lines = 0;
  for (const std::string& line : linesOf(lower(daemon->ErrSoFar()))) {
    EXPECT_EQ(line.find("stopped accepting"), std::string::npos) << line;
    if (line.find("13370") != std::string::npos && line.find("too many open files") != std::string::npos) {
      ++shortage_lines;
    }
  }
  EXPECT_GE(shortage_lines, 1u) << "a line naming the port and the shortage; log:\n" << daemon->ErrSoFar();
  // One line when the shortage begins, not one per retry.
  EXPECT_LT(shortage_lines, 20u) << daemon->ErrSoFar();
  EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
}

// ---- a second daemon -------------------------------------------------------

TEST_F(Fault, TwoDaemonsStartedTogetherLeaveOneServingTheSavedTargets) {
  // Many targets make the restore long enough for the two starts to overlap.
  const std::vector<Saved> targets = manyTargets(50);
  WriteState(stateWith(targets));
  std::vector<int> saved_ports;
  for (const Saved& t : targets) saved_ports.push_back(t.port);

  Process first(ProgramCommand({"run"}), env_);
  Process second(ProgramCommand({"run"}), env_);
  const auto deadline = Clock::now() + 20s;
  while (!first.Exited() && !second.Exited() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(first.Exited() || second.Exited())
      << "both daemons kept running; first: " << first.ErrSoFar() << "; second: " << second.ErrSoFar();
  ASSERT_FALSE(first.Exited() && second.Exited())
      << "both daemons ended; first: " << first.ErrSoFar() << "; second: " << second.ErrSoFar();
  Process& refused = first.Exited() ? first : second;
  Process& survivor = first.Exited() ? second : first;

  const Outcome lost = refused.Wait();
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_EQ(lost.err.rfind("brenvo-proxy: ", 0), 0u) << lost.err;

  const auto up = Clock::now() + 15s;
  while (tablePorts(survivor.OutSoFar()).size() < targets.size() && !survivor.Exited() && Clock::now() < up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tablePorts(survivor.OutSoFar()), saved_ports) << survivor.ErrSoFar();
  const Outcome list = Cli({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(tablePorts(list.out), saved_ports);
  EXPECT_EQ(savedTargets(ReadState()), targets) << ReadState();
  EXPECT_TRUE(relaysPing(13370, Clock::now() + 10s)) << survivor.ErrSoFar();

  ASSERT_FALSE(survivor.Exited()) << survivor.ErrSoFar();
  survivor.Signal(SIGINT);
  EXPECT_EQ(survivor.Wait(15s).exit_code, 0);
  EXPECT_EQ(savedTargets(ReadState()), targets) << "stopping keeps the targets";
}

// ---- the state directory ---------------------------------------------------

TEST_F(Fault, StartRemovesOnlyTheTemporaryFilesOfInterruptedSaves) {
  WriteState("{\"controlPort\": 0, \"targets\": []}\n");
  // A complete file that a save never renamed: it must not be read either.
  const std::string stale = stateWith({{Host("abcdefghijklmnopqrstuvwx"), 13370}});
  const struct {
    const char* name;
    bool leftover;
  } files[] = {
      {"state.json.123456", true}, {"state.json.4294967295", true}, {"state.json.bak", false},
      {"state.json.12ab", false},  {"state.json.", false},          {"other.json.123456", false},
  };
  for (const auto& f : files) testsupport::WriteFileOrDie(stateDir() / f.name, stale);

  auto daemon = StartDaemon();  // "no targets": the stale file was not read
  const auto deadline = Clock::now() + 5s;
  while (!temporaryStateFiles(stateDir()).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(stateDir() / f.name), !f.leftover);
    if (!f.leftover) {
      EXPECT_EQ(testsupport::ReadFileOrDie(stateDir() / f.name), stale);
    }
  }
  EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
}

TEST_F(Fault, KilledDuringAddsAndRemovesTheStateFileStaysWhole) {
  std::uint32_t seed = std::random_device{}();
  if (auto given = testsupport::GetEnv("BRENVO_E2E_SEED")) seed = static_cast<std::uint32_t>(std::stoul(*given));
  SCOPED_TRACE("random seed " + std::to_string(seed) + " (BRENVO_E2E_SEED repeats it)");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 200);
  const std::vector<std::string> hostnames = ChallengeHostnames();

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto daemon = StartDaemon(savedTargets(ReadState()).size());
    const std::vector<std::string> left = temporaryStateFiles(stateDir());
    EXPECT_EQ(left, std::vector<std::string>{}) << "left by the earlier kill";
    for (const std::string& name : left) fs::remove(stateDir() / name);  // reported once
    const int port = controlPort();
    ASSERT_GT(port, 0);

    // Adds and removes as fast as the daemon answers: most of the time goes
    // into saving the state file.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread churn([&] {
      for (std::size_t i = 0; !stop; ++i) {
        const std::string& hostname = hostnames[i % hostnames.size()];
        if (statusOf(AnswerTo(port, HttpRequest("POST", "/v1/targets", port, addBody(hostname)))) > 0) ++answered;
        AnswerTo(port, HttpRequest("DELETE", "/v1/targets/" + hostname, port, "{}"));
      }
    });
    const auto started = Clock::now() + 10s;
    while (answered == 0 && Clock::now() < started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    daemon->Signal(SIGKILL);
    daemon->Wait();
    stop = true;
    churn.join();
    EXPECT_GT(answered, 0);

    // The file parses: without a daemon, a client reports just that.
    const Outcome list = Cli({"list"});
    EXPECT_EQ(list.err, "brenvo-proxy: no brenvo-proxy daemon is running (start one with: brenvo-proxy run)\n")
        << ReadState();
  }
  auto daemon = StartDaemon(savedTargets(ReadState()).size());
  EXPECT_EQ(temporaryStateFiles(stateDir()), std::vector<std::string>{}) << "left by the last kill";
  EXPECT_EQ(Cli({"list"}).exit_code, 0);
  EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
}

// A small file system mounted over a directory for the life of the object.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

  // Writes one file until no block is left.
  void FillBlocks() const {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  // Creates empty files until no inode is left.
  void FillInodes() const {
    for (int i = 0;; ++i) {
      const int fd = ::open((at_ / ("filler" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return;
      ::close(fd);
    }
  }
  void Empty() const {
    for (const auto& entry : fs::directory_iterator(at_)) {
      if (entry.path().filename().string().rfind("filler", 0) == 0) fs::remove(entry.path());
    }
  }

 private:
  fs::path at_;
  std::string error_;
};

TEST_F(Fault, FullStateDirectoryFailsTheAddAndKeepsTheFile) {
  const struct {
    const char* what;
    std::string options;
    void (SmallFileSystem::*fill)() const;
  } cases[] = {
      {"no block left for the new content", "size=16k,mode=0700", &SmallFileSystem::FillBlocks},
      {"no inode left for the temporary file", "size=1m,nr_inodes=8,mode=0700", &SmallFileSystem::FillInodes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SmallFileSystem disk(stateDir(), c.options);
    ASSERT_EQ(disk.error(), "");
    auto daemon = StartDaemon();
    ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx"), "--name", "heap"}).exit_code, 0);
    const std::string before = ReadState();

    (disk.*c.fill)();
    const Outcome refused = Cli({"add", Host("cdefghijklmnopqrstuvwxyz"), "--name", "crypto"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("brenvo-proxy: ", 0), 0u) << refused.err;
    EXPECT_EQ(linesOf(refused.err).size(), 1u) << refused.err;
    EXPECT_EQ(ReadState(), before);
    EXPECT_EQ(temporaryStateFiles(stateDir()), std::vector<std::string>{});
    ASSERT_FALSE(daemon->Exited()) << daemon->ErrSoFar();
    Outcome list = Cli({"list"});
    EXPECT_EQ(list.out, "127.0.0.1:13370  heap\n") << list.err;

    // With room again, the same add goes through.
    disk.Empty();
    const Outcome added = Cli({"add", Host("cdefghijklmnopqrstuvwxyz"), "--name", "crypto"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    list = Cli({"list"});
    EXPECT_EQ(list.out, "127.0.0.1:13370  heap\n127.0.0.1:13371  crypto\n") << list.err;
    EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
  }
}

// ---- tunnels that misbehave ------------------------------------------------

// Sends until the peer has closed the connection, or `limit` passes;
// whether it was closed.
bool sendUntilClosed(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string chunk(4096, 'z');
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) < 0) return false;
    if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return true;
  }
  return false;
}

TEST_F(Fault, ResetOnEitherSideEndsThatConnectionOnly) {
  constexpr std::size_t kResetAfter = 64 * 1024;
  const std::string payload = Pattern(1 << 20);
  enum class Reset { kGatewayWhileToolSends, kGatewayThenToolSends, kTool };
  const struct {
    const char* what;
    Reset reset;
  } cases[] = {
      {"the gateway resets while the tool sends", Reset::kGatewayWhileToolSends},
      {"the gateway resets, then the tool sends more", Reset::kGatewayThenToolSends},
      {"the tool resets while the gateway sends", Reset::kTool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::GatewayOptions options;
    options.mode =
        c.reset == Reset::kTool ? testsupport::GatewayMode::kEcho : testsupport::GatewayMode::kResetMidTransfer;
    options.reset_after = kResetAfter;
    StartGateway(options);
    auto daemon = StartDaemon();
    ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx")}).exit_code, 0);

    const int fd = ConnectLocal(13370);
    ASSERT_GE(fd, 0);
    switch (c.reset) {
      case Reset::kGatewayWhileToolSends: {
        std::thread writer([&] { SendAll(fd, payload); });
        const std::string echoed = ReadToEnd(fd, 15000);
        EXPECT_TRUE(connectionEnded(fd)) << "the tool must see the connection end";
        ::shutdown(fd, SHUT_RDWR);  // frees the writer if the daemon stopped reading
        writer.join();
        EXPECT_TRUE(payload.compare(0, echoed.size(), echoed) == 0) << "echoed bytes differ";
        break;
      }
      case Reset::kGatewayThenToolSends: {
        // The gateway's direction ends first; writing towards it afterwards
        // must end the other direction too, not the daemon.
        ASSERT_TRUE(SendAll(fd, payload.substr(0, kResetAfter)));
        const std::string echoed = ReadToEnd(fd, 15000);
        EXPECT_TRUE(connectionEnded(fd)) << "the tool must see the gateway's direction end";
        EXPECT_TRUE(payload.compare(0, echoed.size(), echoed) == 0) << "echoed bytes differ";
        EXPECT_TRUE(sendUntilClosed(fd, std::chrono::seconds(15))) << "the daemon must close the tool's connection";
        break;
      }
      case Reset::kTool:
        ASSERT_TRUE(SendAll(fd, payload.substr(0, kResetAfter)));
        EXPECT_EQ(ReadExactly(fd, 1024), payload.substr(0, 1024));
        break;
    }
    resetAndClose(fd);

    // New connections are relayed as before, also more than one at once.
    const int a = ConnectLocal(13370), b = ConnectLocal(13370);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(SendAll(a, "ping") && SendAll(b, "pong"));
    EXPECT_EQ(ReadExactly(a, 4), "ping");
    EXPECT_EQ(ReadExactly(b, 4), "pong");
    ::close(a);
    ::close(b);
    ASSERT_FALSE(daemon->Exited()) << daemon->ErrSoFar();
    EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
    fs::remove(StateFile());
  }
}

// The resident memory of `pid` in KiB; -1 when unknown.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(Fault, ToolThatStopsReadingHoldsTheGatewayBack) {
  SKIP_ON_WINDOWS("the resident size under Wine is Wine's too");
  constexpr std::size_t kFlood = 200u << 20;
  constexpr long kBoundKiB = 64 << 10;
  testsupport::GatewayOptions options;
  options.mode = testsupport::GatewayMode::kFlood;
  options.flood_bytes = kFlood;
  StartGateway(options);
  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx")}).exit_code, 0);
  const long start = residentKiB(daemon->pid());
  ASSERT_GT(start, 0);

  const int fd = ConnectLocal(13370);  // and never read
  ASSERT_GE(fd, 0);
  // Until the gateway has sent everything, or has been held back for a while.
  long peak = start;
  std::size_t sent = 0;
  auto last_progress = Clock::now();
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    peak = std::max(peak, residentKiB(daemon->pid()));
    const auto sessions = gateway_->Sessions();
    const std::size_t now_sent = sessions.empty() ? 0 : sessions.back().sent;
    if (now_sent == kFlood) break;
    if (now_sent != sent) {
      sent = now_sent;
      last_progress = Clock::now();
    } else if (sent >= 64 * 1024 && Clock::now() - last_progress > 2s) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  peak = std::max(peak, residentKiB(daemon->pid()));
  EXPECT_LT(peak - start, kBoundKiB) << "resident KiB at start " << start << ", at most " << peak
                                     << "; the gateway had sent " << sent << " bytes";
  // The held-back bytes still arrive once the tool reads.
  EXPECT_EQ(ReadExactly(fd, 1 << 20, 15000).size(), 1u << 20);
  ::close(fd);
  EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
}

// A script opens hundreds of connections at once, then the daemon sits idle
// for hours: the memory the burst took must go back to the system, not stay
// with the idle daemon until the next connection.
TEST_F(Fault, MemoryOfABurstOfConnectionsGoesBackOnceTheyClose) {
  SKIP_ON_WINDOWS("the resident size under Wine is Wine's too");
  // The program is built with this test's flags: under a sanitizer its
  // allocator holds freed memory back on purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
#endif
  constexpr int kBurst = 400;
  auto daemon = StartDaemon();
  ASSERT_EQ(Cli({"add", Host("abcdefghijklmnopqrstuvwx")}).exit_code, 0);
  ASSERT_TRUE(relaysPing(13370, Clock::now() + 20s)) << daemon->ErrSoFar();
  const long before = residentKiB(daemon->pid());
  ASSERT_GT(before, 0);

  std::vector<int> tools;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = ConnectLocal(13370);
    ASSERT_GE(fd, 0);
    tools.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "ping"));
  }
  for (int fd : tools) ASSERT_EQ(ReadExactly(fd, 4), "ping");  // every tunnel is up
  const long burst = residentKiB(daemon->pid());
  for (int fd : tools) ::close(fd);

  // At least half of what the burst took is given back within a minute.
  const long bound = before + (burst - before) / 2;
  long now = burst;
  for (const auto deadline = Clock::now() + 60s; now > bound && Clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    now = residentKiB(daemon->pid());
  }
  EXPECT_LE(now, bound) << "resident KiB before " << before << ", with " << kBurst << " tunnels " << burst
                        << ", a minute after they closed " << now;
  EXPECT_TRUE(relaysPing(13370, Clock::now() + 10s));
  EXPECT_EQ(StopDaemon(daemon).exit_code, 0);
}

// ---- names -----------------------------------------------------------------

// Whether `text` holds a byte that a terminal could take as a control:
// below 0x20 other than line feed and tab, or 0x7f.
bool hasControlBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n' && b != '\t') || b == 0x7f;
  });
}

TEST_F(Fault, NamesWithControlCharactersNeverReachTheTerminalRaw) {
  {
    auto daemon = StartDaemon();
    for (const std::string name : {"\x1b]0;x\a", "x\ry", "bell\a"}) {
      SCOPED_TRACE(testing::PrintToString(name));
      const Outcome o = Cli({"add", Host("abcdefghijklmnopqrstuvwx"), "--name", name});
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err.rfind("brenvo-proxy: ", 0), 0u) << o.err;
      EXPECT_FALSE(hasControlBytes(o.err)) << testing::PrintToString(o.err);
    }
    EXPECT_EQ(Cli({"list"}).err, "no targets registered\n");
    StopDaemon(daemon);
  }

  // A hand-edited file may hold such a name all the same.
  WriteState("{\"controlPort\": 0, \"targets\": [{\"hostname\": \"" + Host("abcdefghijklmnopqrstuvwx") +
             "\", \"name\": \"\\u001b]0;pwned\\u0007\\r\\u0000\\u007fx\", \"localPort\": 13370}]}\n");
  auto daemon = StartDaemon(1);
  EXPECT_FALSE(hasControlBytes(daemon->OutSoFar())) << "start-up table: " << testing::PrintToString(daemon->OutSoFar());
  const Outcome list = Cli({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out.rfind("127.0.0.1:13370  ", 0), 0u) << testing::PrintToString(list.out);
  EXPECT_FALSE(hasControlBytes(list.out)) << testing::PrintToString(list.out);
  StopDaemon(daemon);
}

}  // namespace
}  // namespace brenvo::e2e
