#include "scenario.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <filesystem>
#include <thread>

namespace brenvo::e2e {

namespace {

using namespace std::chrono_literals;

// Counts newlines, so a last line still being written does not count: "a\nb" gives 1.
std::size_t countLines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

std::string Suffix() { return BRENVO_TCP_SUFFIX; }

std::string Host(const std::string& id) { return id + "." + Suffix(); }

std::vector<std::string> ChallengeHostnames() {
  return {Host("abcdefghijklmnopqrstuvwx"), Host("bcdefghijklmnopqrstuvwxy-31337"), Host("cdefghijklmnopqrstuvwxyz"),
          Host("defghijklmnopqrstuvwxyza")};
}

std::vector<std::string> SoakHostnames() {
  std::vector<std::string> names;
  // The last letter runs from 'a' to 'j', which keeps the ten names distinct and equally long.
  for (int i = 0; i < 10; ++i)
    names.push_back(Host("soakaaaaaaaaaaaaaaaaaaa" + std::string(1, static_cast<char>('a' + i))));
  return names;
}

const testsupport::TestCA& SharedCA() {
  // One CA serves the whole process, so the certificate that SetUp writes out matches what later
  // gateways are issued with.
  static const testsupport::TestCA ca;
  return ca;
}

void Scenario::SetUp() {
  home_ = std::make_unique<testsupport::TempDir>();
  const auto ca_file = SharedCA().WriteCertFile(home_->path());
  // OpenSSL reads both SSL_CERT variables. The directory is one that is not created here, which
  // leaves the test CA's file as the source of trust.
  env_ = {
      {"BRENVO_PROXY_HOME", ProgramPath(home_->path() / "home")},
      {"SSL_CERT_FILE", ca_file.string()},
      {"SSL_CERT_DIR", (home_->path() / "no-certs").string()},
  };
  StartGateway(testsupport::GatewayMode::kEcho);
}

void Scenario::StartGateway(testsupport::GatewayMode mode, const testsupport::TestCA* issuer) {
  testsupport::GatewayOptions options;
  options.mode = mode;
  StartGateway(options, issuer);
}

void Scenario::StartGateway(testsupport::GatewayOptions options, const testsupport::TestCA* issuer) {
  // The old gateway has to give up port 443 first: a plain assignment would construct the new one
  // while the old one still held it.
  gateway_.reset();
  // Names, address and port are set here whatever the caller chose; the other options pass
  // through.
  options.names = {"*." + Suffix()};
  options.address = "127.0.0.1";
  options.port = 443;
  gateway_ = std::make_unique<testsupport::TlsGateway>(issuer ? *issuer : SharedCA(), options);
}

void Scenario::StartGateway(const testsupport::CertifiedKey& certificate) {
  gateway_.reset();
  testsupport::GatewayOptions options;
  options.address = "127.0.0.1";
  options.port = 443;
  gateway_ = std::make_unique<testsupport::TlsGateway>(certificate, options);
}

Outcome Scenario::Cli(const std::vector<std::string>& args) {
  // Qualified, because a plain Run would find the member of testing::Test first.
  return e2e::Run(ProgramCommand(args), env_);
}

std::unique_ptr<Process> Scenario::StartDaemon(std::size_t targets, const std::vector<std::string>& args,
                                               const std::vector<std::string>& launcher) {
  std::vector<std::string> run_args = {"run"};
  run_args.insert(run_args.end(), args.begin(), args.end());
  std::vector<std::string> command = launcher;
  for (std::string& part : ProgramCommand(run_args)) command.push_back(std::move(part));
  auto daemon = std::make_unique<Process>(command, env_);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Without targets the daemon announces itself on stderr; with targets it prints a line for
    // each on stdout, so the count is the sign to wait for.
    const bool ready = targets == 0 ? daemon->ErrSoFar().find("no targets registered yet") != std::string::npos
                                    : countLines(daemon->OutSoFar()) >= targets;
    if (ready) return daemon;
    std::this_thread::sleep_for(20ms);
  }
  // The test is marked as failed, but the process is still returned, so callers can stop it
  // without a null check.
  ADD_FAILURE() << "daemon did not come up; stdout: " << daemon->OutSoFar() << " stderr: " << daemon->ErrSoFar();
  return daemon;
}

// Takes the caller's pointer by reference and empties it, so the daemon cannot be used afterwards;
// its output lives on in the returned outcome.
Outcome Scenario::StopDaemon(std::unique_ptr<Process>& daemon) {
  daemon->Signal(SIGINT);
  Outcome o = daemon->Wait(15s);
  daemon.reset();
  // What the daemon logged is the first thing to read when a test failed
  // on a machine where it cannot be run again.
  if (HasFailure()) std::cerr << "the daemon's log:\n" << o.err << "\n";
  return o;
}

std::string Scenario::StateFile() const { return (home_->path() / "home" / "state.json").string(); }

// The file of StateFile() as the program sees it, with a backslash on Windows. It throws
// std::out_of_range if a test has erased the variable from env_.
std::string Scenario::ProgramStateFile() const {
  return env_.at("BRENVO_PROXY_HOME") + (OnWindows() ? "\\" : "/") + "state.json";
}

// A missing file reads as an empty text, not as a failure.
std::string Scenario::ReadState() const {
  std::ifstream in(StateFile());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Scenario::WriteState(const std::string& text) const {
  std::filesystem::create_directories(home_->path() / "home");
  testsupport::WriteFileOrDie(StateFile(), text);
}

int SavedControlPort(const std::string& state) {
  std::smatch m;
  static const std::regex port("\"controlPort\": (\\d+)");
  return std::regex_search(state, m, port) ? std::stoi(m[1]) : -1;
}

int ConnectLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectTo(const std::string& address, int port) {
  // The storage is large enough for either family, and v4 and v6 are two views of the same bytes.
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Only numeric addresses parse, so a host name ends in -1. "::1" fails here and is taken by the
  // IPv6 branch.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    const int why = errno;  // the caller may tell a refusal from other failures
    ::close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

std::string FirstAddressOf(const std::string& name) {
  addrinfo hints{};
  // The family stays open, so the first result may be IPv4 or IPv6, in the resolver's order of
  // preference.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), "443", &hints, &found) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (found->ai_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  }
  ::freeaddrinfo(found);
  return text;
}

// "Connection: close" makes the server end the connection after its answer, which AnswerTo needs
// because it reads to the end of the stream.
std::string HttpRequest(const std::string& method, const std::string& path, int port, const std::string& body) {
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return request + "\r\n" + body;
}

std::string AnswerTo(int port, const std::string& request) {
  const int fd = ConnectLocal(port);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string answer = ReadToEnd(fd);
  ::close(fd);
  return answer;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Stops at the byte limit, the deadline, the end of the stream or an error, and returns what came
// until then. A short result does not say which of these it was.
std::string readUntil(int fd, std::size_t limit_bytes, int limit_ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[65536];
  while (got.size() < limit_bytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as no limit at all, so an expired deadline has to end the loop
    // here.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Asking for no more than is still wanted leaves later bytes in the socket for the next read.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit_bytes - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

std::string ReadToEnd(int fd, int limit_ms) { return readUntil(fd, std::string::npos, limit_ms); }

std::string ReadExactly(int fd, std::size_t n, int limit_ms) { return readUntil(fd, n, limit_ms); }

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // Gives 7, 138, 18 and so on. The pattern repeats every 251 bytes, a prime, so blocks of a
  // power-of-two size that are lost or swapped show up in a comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

std::string HowItEnds(int fd) {
  pollfd p{fd, POLLIN, 0};
  // poll reports errors and hang-ups without being asked, so a reset wakes it just as data does.
  if (::poll(&p, 1, 30000) <= 0) return "no end within 30 s";
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  if (n > 0) return "data";
  if (n == 0) return "end of stream";
  return errno == ECONNRESET ? "reset" : std::string("error: ") + std::strerror(errno);
}

}  // namespace brenvo::e2e
