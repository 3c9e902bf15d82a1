// The daemon behind an outbound proxy, as a player behind a company or
// school proxy runs it: HTTP CONNECT (tinyproxy) and SOCKS5 (microsocks),
// real programs started by the test.
//
// Only the proxy can reach the gateway. The gateway listens on 127.0.0.2:443
// and nothing listens on port 443 anywhere else. Each program sees its own
// hosts file (a mount namespace of its own in the test's network):
//   - the daemon's usual view maps the challenge names to 127.0.0.1, where a
//     direct connection is refused;
//   - the proxy's view maps them to 127.0.0.2, the gateway;
//   - for socks5, where the daemon resolves the name, the daemon gets the
//     gateway's view and the proxy one that has no challenge names at all:
//     the proxy can only use the address it was sent.
// The proxies bind their outgoing connections to 127.0.0.3, so the gateway
// tells a proxied connection (from 127.0.0.3) from a direct one (127.0.0.1).
// The Windows build under Wine runs the same tests: Wine resolves names and
// connects through the Linux side of the same process, in its mount view.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "scenario.h"

namespace brenvo::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kGatewayAddress = "127.0.0.2";
constexpr const char* kProxyOutAddress = "127.0.0.3";
constexpr int kHttpProxyPort = 3128;
constexpr int kSocksProxyPort = 1080;
constexpr const char* kUser = "player";
// Distinctive, so that a search of every output finds any trace of it.
constexpr const char* kPassword = "Zq7-pw-NEVER-SHOWN";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class OutboundProxy : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    testsupport::GatewayOptions options;
    options.names = {"*." + Suffix()};
    options.address = kGatewayAddress;
    options.port = 443;
    gateway_.reset();
    gateway_ = std::make_unique<testsupport::TlsGateway>(SharedCA(), options);
    gateway_view_ = writeHosts("gateway-view", kGatewayAddress);
    no_names_view_ = writeHosts("no-names-view", "");
  }

  void TearDown() override {
    for (auto& proxy : proxies_) proxy.reset();
  }

  /// A hosts file mapping every challenge name to `address` (none when empty).
  std::string writeHosts(const std::string& name, const std::string& address) {
    std::string hosts = "127.0.0.1 localhost\n";
    if (!address.empty()) {
      for (const std::string& host : ChallengeHostnames()) hosts += address + " " + host + "\n";
    }
    const auto path = home_->path() / name;
    testsupport::WriteFileOrDie(path, hosts);
    return path.string();
  }

  /// Runs `command` with `hosts` as its /etc/hosts, in a mount namespace of
  /// its own. The sandbox's hosts file goes first: its file is deleted, and a
  /// deleted file cannot be mounted over.
  static std::vector<std::string> withHosts(const std::string& hosts, std::vector<std::string> command = {}) {
    std::vector<std::string> line = {"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     "umount /etc/hosts 2>/dev/null; mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                     hosts};
    line.insert(line.end(), command.begin(), command.end());
    return line;
  }

  /// Starts a proxy and waits until it accepts connections on `port`.
  void startProxy(const std::vector<std::string>& command, int port) {
    proxies_.push_back(std::make_unique<Process>(command, Env{}));
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const int fd = ConnectLocal(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the proxy did not come up: " << proxies_.back()->ErrSoFar() << proxies_.back()->OutSoFar();
  }

  /// tinyproxy on 127.0.0.1:3128 with the gateway's view; `extra` adds settings.
  void startTinyproxy(const std::string& extra = "") {
    const auto conf = home_->path() / "tinyproxy.conf";
    testsupport::WriteFileOrDie(conf, std::string("User nobody\nGroup nogroup\nPort ") +
                                          std::to_string(kHttpProxyPort) + "\nListen 127.0.0.1\nBind " +
                                          kProxyOutAddress + "\nTimeout 60\nMaxClients 20\nLogLevel Error\n" + extra);
    startProxy(withHosts(gateway_view_, {"tinyproxy", "-d", "-c", conf.string()}), kHttpProxyPort);
  }

  /// microsocks on 127.0.0.1:1080 with the hosts view `hosts`, with a password when asked.
  void startMicrosocks(const std::string& hosts, bool password) {
    std::vector<std::string> command = {"microsocks",    "-i", "127.0.0.1", "-p", std::to_string(kSocksProxyPort), "-b",
                                        kProxyOutAddress};
    if (password) command.insert(command.end(), {"-u", kUser, "-P", kPassword});
    startProxy(withHosts(hosts, command), kSocksProxyPort);
  }

  /// The daemon with `proxy_env`, serving one target (the first challenge
  /// name, label "heap") on 13370; in the gateway's view when asked.
  std::unique_ptr<Process> startProxiedDaemon(const Env& proxy_env, bool gateway_view = false) {
    // Each start begins afresh: no variable or target of an earlier one.
    for (const char* name : {"HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) env_.erase(name);
    for (const auto& [name, value] : proxy_env) env_[name] = value;
    std::filesystem::remove(StateFile());
    auto daemon = StartDaemon(0, {}, gateway_view ? withHosts(gateway_view_) : std::vector<std::string>{});
    const Outcome added = Cli({"add", host(), "--name", "heap"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    return daemon;
  }

  static std::string host() { return ChallengeHostnames()[0]; }

  /// A tool's bytes through the tunnel come back from the gateway; the last
  /// gateway connection came from `peer` and named the challenge.
  void expectEchoFrom(const std::string& peer) {
    const int fd = ConnectLocal(13370);
    ASSERT_GE(fd, 0);
    const std::string payload = Pattern(200000);
    std::thread writer([&] {
      SendAll(fd, payload);
      ::shutdown(fd, SHUT_WR);
    });
    const std::string echoed = ReadToEnd(fd, 20000);
    writer.join();
    ::close(fd);
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload) << "echoed bytes differ";
    ASSERT_TRUE(gateway_->WaitUntil([](const auto& s) { return !s.empty() && s.back().finished; }, 10s));
    const testsupport::GatewaySession session = gateway_->Sessions().back();
    EXPECT_EQ(session.sni, host());
    EXPECT_EQ(session.peer, peer);
  }

  /// Stops the daemon; neither its output nor the state file holds the password.
  Outcome stopAndCheckSecrecy(std::unique_ptr<Process>& daemon) {
    Outcome stopped = StopDaemon(daemon);
    for (const std::string* text : {&stopped.out, &stopped.err}) {
      EXPECT_EQ(text->find(kPassword), std::string::npos) << *text;
    }
    EXPECT_EQ(ReadState().find(kPassword), std::string::npos);
    return stopped;
  }

  std::string gateway_view_;
  std::string no_names_view_;
  std::vector<std::unique_ptr<Process>> proxies_;
};

std::string withPassword(const std::string& scheme, int port) {
  return scheme + "://" + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(port);
}

std::string withoutPassword(const std::string& scheme, int port) {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

TEST_F(OutboundProxy, HttpsProxyTunnelsThroughHttpConnectWithAndWithoutBasicAuth) {
  for (const bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with Basic auth" : "without auth");
    proxies_.clear();
    startTinyproxy(auth ? std::string("BasicAuth ") + kUser + " " + kPassword + "\n" : "");
    auto daemon = startProxiedDaemon(
        {{"HTTPS_PROXY", auth ? withPassword("http", kHttpProxyPort) : withoutPassword("http", kHttpProxyPort)}});
    expectEchoFrom(kProxyOutAddress);
    const Outcome stopped = stopAndCheckSecrecy(daemon);
    EXPECT_EQ(count(stopped.err, "connecting through proxy http://127.0.0.1:3128 (HTTPS_PROXY)\n"), 1u) << stopped.err;
  }
}

TEST_F(OutboundProxy, AllProxySocks5hTunnelsWithAndWithoutPassword) {
  for (const bool password : {false, true}) {
    SCOPED_TRACE(password ? "with a password" : "without a password");
    proxies_.clear();
    startMicrosocks(gateway_view_, password);
    auto daemon = startProxiedDaemon({{"ALL_PROXY", password ? withPassword("socks5h", kSocksProxyPort)
                                                             : withoutPassword("socks5h", kSocksProxyPort)}});
    expectEchoFrom(kProxyOutAddress);
    const Outcome stopped = stopAndCheckSecrecy(daemon);
    EXPECT_EQ(count(stopped.err, "connecting through proxy socks5h://127.0.0.1:1080 (ALL_PROXY)\n"), 1u) << stopped.err;
  }
}

// The daemon resolves the name; the proxy, which knows no challenge names,
// connects to the address it is sent.
TEST_F(OutboundProxy, Socks5SendsTheAddressTheDaemonResolved) {
  startMicrosocks(no_names_view_, true);
  auto daemon = startProxiedDaemon({{"ALL_PROXY", withPassword("socks5", kSocksProxyPort)}}, true);
  expectEchoFrom(kProxyOutAddress);
  stopAndCheckSecrecy(daemon);
}

// A proxy that refuses ends the tool's connection with a reset, and the
// daemon's one line names the proxy (never its password) and its answer.
TEST_F(OutboundProxy, RefusingProxyResetsTheToolAndLogsItsAnswer) {
  struct Case {
    std::string name;
    std::function<void()> start_proxy;
    Env env;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"CONNECT to port 443 is not allowed",
       [&] { startTinyproxy("ConnectPort 8443\n"); },
       {{"HTTPS_PROXY", withPassword("http", kHttpProxyPort)}},
       "through proxy http://127.0.0.1:3128: 403 Access violation"},
      {"wrong Basic password",
       [&] { startTinyproxy(std::string("BasicAuth ") + kUser + " other\n"); },
       {{"HTTPS_PROXY", withPassword("http", kHttpProxyPort)}},
       // tinyproxy answers a wrong password with 401 rather than 407.
       "through proxy http://127.0.0.1:3128: 401 Unauthorized"},
      {"Basic auth missing",
       [&] { startTinyproxy(std::string("BasicAuth ") + kUser + " other\n"); },
       {{"HTTPS_PROXY", withoutPassword("http", kHttpProxyPort)}},
       "through proxy http://127.0.0.1:3128: 407 Proxy Authentication Required"},
      {"wrong SOCKS5 password",
       [&] { startMicrosocks(gateway_view_, true); },
       {{"ALL_PROXY", "socks5h://" + std::string(kUser) + ":wrong-" + kPassword + "@127.0.0.1:1080"}},
       "through proxy socks5h://127.0.0.1:1080: the proxy refused the user name and password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxies_.clear();
    c.start_proxy();
    auto daemon = startProxiedDaemon(c.env);
    const int fd = ConnectLocal(13370);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HowItEnds(fd), "reset");
    ::close(fd);
    const std::string line = "heap: cannot reach the gateway at " + host() + ":443 " + c.answer + "\n";
    EXPECT_TRUE(daemon->WaitForErr(line, 10s)) << daemon->ErrSoFar();
    const Outcome stopped = stopAndCheckSecrecy(daemon);
    EXPECT_EQ(count(stopped.err, "heap: "), 1u) << "one line per failed connection:\n" << stopped.err;
    EXPECT_EQ(gateway_->Accepted(), 0u);
  }
}

// A NO_PROXY entry that matches sends the connection direct, past a proxy
// that is not even there; one that does not match leaves it to the proxy.
TEST_F(OutboundProxy, NoProxyMatchGoesDirect) {
  const Env unreachable_proxy = {{"HTTPS_PROXY", withPassword("http", 9)}};
  {
    Env env = unreachable_proxy;
    env["NO_PROXY"] = "example.com, ." + Suffix();
    auto daemon = startProxiedDaemon(env, true);
    expectEchoFrom("127.0.0.1");
    const Outcome stopped = stopAndCheckSecrecy(daemon);
    EXPECT_EQ(count(stopped.err,
                    "connecting through proxy http://127.0.0.1:9 (HTTPS_PROXY), directly to the hosts "
                    "of NO_PROXY\n"),
              1u)
        << stopped.err;
  }
  {
    Env env = unreachable_proxy;
    env["NO_PROXY"] = "example.com";
    auto daemon = startProxiedDaemon(env, true);
    const int fd = ConnectLocal(13370);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HowItEnds(fd), "reset");
    ::close(fd);
    EXPECT_TRUE(daemon->WaitForErr(
        "heap: cannot reach the gateway at " + host() + ":443 through proxy http://127.0.0.1:9: connection refused",
        10s))
        << daemon->ErrSoFar();
    stopAndCheckSecrecy(daemon);
  }
}

// The dial limit (10 s) covers the proxy's answer: a proxy that accepts the
// connection and never answers is given up then, and the tool gets a reset.
TEST_F(OutboundProxy, SilentProxyIsGivenUpAtTheDialLimit) {
  // One wait for the 10 s limit is enough: the Windows build runs the same code.
  SKIP_ON_WINDOWS("the dial limit is waited for once, on Linux");
  // The kernel completes connections to a listening socket that never accepts.
  // A port of its own, reusable at once: an earlier test of this process
  // may have left connections to the other proxies' ports in TIME_WAIT.
  constexpr int kSilentPort = 3129;
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  const int yes = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSilentPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(silent, 16), 0);

  auto daemon = startProxiedDaemon({{"HTTPS_PROXY", withPassword("http", kSilentPort)}});
  const auto started = Clock::now();
  const int fd = ConnectLocal(13370);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(HowItEnds(fd), "reset");
  const auto elapsed = Clock::now() - started;
  ::close(fd);
  EXPECT_GE(elapsed, 9s);
  EXPECT_LT(elapsed, 25s);
  EXPECT_TRUE(daemon->WaitForErr("heap: cannot reach the gateway at " + host() +
                                     ":443 through proxy http://127.0.0.1:3129: no answer from the proxy in time\n",
                                 5s))
      << daemon->ErrSoFar();
  stopAndCheckSecrecy(daemon);
  ::close(silent);
}

// Windows' record of the user's proxy settings, as WinHTTP reads it: the
// version, a change counter, the flags (1 direct, 2 fixed proxy, 4 script,
// 8 automatic detection), then the proxy and bypass texts and the script's
// address, each after its length (32-bit little-endian).
std::string connectionSettings(unsigned flags, const std::string& proxy, const std::string& bypass,
                               const std::string& script = "") {
  auto le32 = [](std::size_t n) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", static_cast<unsigned>(n & 0xff),
                  static_cast<unsigned>((n >> 8) & 0xff), static_cast<unsigned>((n >> 16) & 0xff),
                  static_cast<unsigned>((n >> 24) & 0xff));
    return std::string(hex);
  };
  auto text = [&](const std::string& value) {
    std::string out = le32(value.size());
    for (unsigned char c : value) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      out += hex;
    }
    return out;
  };
  return le32(0x46) + le32(0) + le32(flags) + text(proxy) + text(bypass) + text(script) + std::string(32, '0');
}

/// Sets the Wine user's proxy settings (the daemon under test is the Windows build).
void setWindowsProxySettings(const std::string& settings) {
  const Outcome set = Run({"/usr/lib/wine/wine64", "reg", "add",
                           "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", "/v",
                           "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", settings, "/f"},
                          {});
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
}

// With no proxy variable, the Windows build follows the user's fixed proxy
// and its bypass list.
TEST_F(OutboundProxy, WindowsSettingsWhenNoVariableIsSet) {
  if (!OnWindows()) GTEST_SKIP() << "the user's proxy settings are Windows'";
  startTinyproxy();
  struct Restore {
    ~Restore() { setWindowsProxySettings(connectionSettings(1, "", "")); }
  } restore;

  setWindowsProxySettings(connectionSettings(3, "127.0.0.1:3128", "<local>;*.example.com"));
  auto daemon = startProxiedDaemon({});
  expectEchoFrom(kProxyOutAddress);
  Outcome stopped = stopAndCheckSecrecy(daemon);
  EXPECT_EQ(count(stopped.err,
                  "connecting through proxy http://127.0.0.1:3128 (the Windows proxy settings), directly "
                  "to the hosts of its bypass list\n"),
            1u)
      << stopped.err;

  // The same settings, the challenge names in the bypass list: direct, where
  // the daemon's view has no gateway.
  setWindowsProxySettings(connectionSettings(3, "127.0.0.1:3128", "*." + Suffix()));
  daemon = startProxiedDaemon({});
  const int fd = ConnectLocal(13370);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(HowItEnds(fd), "reset");
  ::close(fd);
  EXPECT_TRUE(daemon->WaitForErr("heap: cannot reach the gateway at " + host() + ":443: ", 10s)) << daemon->ErrSoFar();
  StopDaemon(daemon);
}

// Serves a proxy configuration script over HTTP on a loopback port of the
// system's choice, to every request; a silent server accepts and never
// answers.
class ScriptServer {
 public:
  explicit ScriptServer(std::string script, bool silent = false) : script_(std::move(script)), silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::perror("script server");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (int fd : held_) ::close(fd);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      if (silent_) {
        held_.push_back(fd);
        continue;
      }
      char request[4096];
      static_cast<void>(::recv(fd, request, sizeof request, 0));  // one read holds a client's whole GET
      const std::string answer =
          "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
          "Content-Length: " +
          std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_;
      SendAll(fd, answer);
      ::close(fd);
    }
  }

  std::string script_;
  bool silent_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
};

std::string scriptAnswering(const std::string& answer) {
  return "function FindProxyForURL(url, host) {\n  if (shExpMatch(host, \"*." + Suffix() + "\")) return \"" + answer +
         "\";\n  return \"DIRECT\";\n}\n";
}

// Windows' default settings ask for automatic detection, which finds no
// script here: the daemon connects directly and says nothing about proxies.
// A script named in the settings is followed per connection: its proxy with
// one line at its first use, DIRECT silently, and a script address that
// never answers costs a connection no more than the dial limit, then one
// line with the cause and a direct connection.
TEST_F(OutboundProxy, WindowsAutomaticConfigurationIsFollowed) {
  if (!OnWindows()) GTEST_SKIP() << "automatic proxy configuration is Windows'";
  // All that `run` writes when it starts with no target, as specified.
  const std::string kNoTargetsLine =
      "no targets registered yet \xe2\x80\x94 add one with: brenvo-proxy add <hostname>\n";
  startTinyproxy();
  struct Restore {
    ~Restore() { setWindowsProxySettings(connectionSettings(1, "", "")); }
  } restore;

  {
    SCOPED_TRACE("Windows' defaults: automatic detection, nothing found");
    setWindowsProxySettings(connectionSettings(9, "", ""));
    auto daemon = startProxiedDaemon({}, true);
    expectEchoFrom("127.0.0.1");
    const Outcome stopped = StopDaemon(daemon);
    EXPECT_EQ(stopped.err, kNoTargetsLine);
  }
  {
    SCOPED_TRACE("a script that names tinyproxy");
    ScriptServer script(scriptAnswering("PROXY 127.0.0.1:" + std::to_string(kHttpProxyPort)));
    setWindowsProxySettings(connectionSettings(5, "", "", script.Url()));
    auto daemon = startProxiedDaemon({});
    // Nothing about proxies at start: the script is asked per connection.
    EXPECT_EQ(daemon->ErrSoFar(), kNoTargetsLine);
    expectEchoFrom(kProxyOutAddress);
    expectEchoFrom(kProxyOutAddress);
    const Outcome stopped = StopDaemon(daemon);
    EXPECT_EQ(count(stopped.err, "connecting through proxy http://127.0.0.1:3128 (automatic configuration)\n"), 1u)
        << stopped.err;
  }
  {
    SCOPED_TRACE("a script that answers DIRECT");
    ScriptServer script(scriptAnswering("DIRECT"));
    setWindowsProxySettings(connectionSettings(5, "", "", script.Url()));
    auto daemon = startProxiedDaemon({}, true);
    expectEchoFrom("127.0.0.1");
    const Outcome stopped = StopDaemon(daemon);
    EXPECT_EQ(stopped.err, kNoTargetsLine);
  }
  {
    SCOPED_TRACE("a script address that never answers");
    ScriptServer script("", true);
    setWindowsProxySettings(connectionSettings(5, "", "", script.Url()));
    auto daemon = startProxiedDaemon({}, true);
    const auto started = Clock::now();
    expectEchoFrom("127.0.0.1");
    EXPECT_LT(Clock::now() - started, 10s) << "the dial limit";
    const Outcome stopped = StopDaemon(daemon);
    EXPECT_EQ(count(stopped.err, "automatic proxy configuration failed: "), 1u) << stopped.err;
    EXPECT_EQ(count(stopped.err, "; connecting directly\n"), 1u) << stopped.err;
  }
}

// A proxy variable the daemon cannot follow stops the start: a silent direct
// connection would bypass the proxy the user set.
TEST_F(OutboundProxy, UnsupportedSchemeStopsTheStart) {
  env_["HTTPS_PROXY"] = std::string("socks4://") + kUser + ":" + kPassword + "@127.0.0.1:1080";
  const Outcome run = Cli({"run"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "brenvo-proxy: HTTPS_PROXY: unsupported proxy scheme \"socks4\" (use http, socks5 or socks5h)\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace brenvo::e2e
