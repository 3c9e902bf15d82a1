#pragma once
// Shared pieces of the daemon's tests: a private state directory, captured
// output streams, ports held by the test, and raw HTTP exchanges on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "environment.h"
#include "proxy/hostname.h"
#include "state/state.h"
#include "test_ca.h"

namespace brenvo::daemon::test_support {

/// A challenge hostname of the build's TCP suffix, distinct per `id`.
inline std::string Hostname(int id, const char* letter = "h") {
  return fmt::format("{}{:023d}.{}", letter, id, proxy::TCPSuffix);
}

/// Points BRENVO_PROXY_HOME at a fresh directory for the object's life.
class HomeDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path StateFile() const { return dir_.path() / "state.json"; }

  /// Redirects the state directory (to make saves fail), or back with path().
  static void Use(const std::filesystem::path& dir) { testsupport::SetEnv("BRENVO_PROXY_HOME", Utf8(dir)); }

  /// The state file as the daemon left it; fails the test when unreadable.
  state::State Load() const {
    auto loaded = state::Load();
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    return loaded.ok() ? *loaded : state::State{};
  }

  void Write(const state::State& saved) const {
    Error err = state::Save(saved);
    ASSERT_FALSE(err) << err.message();
  }

 private:
  static std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv variable_{"BRENVO_PROXY_HOME", Utf8(dir_.path())};
};

/// An output stream that many threads may write and the test may read.
class Capture : public std::ostream {
 public:
  Capture() : std::ostream(&buf_) {}
  std::string Text() const { return buf_.Text(); }
  std::vector<std::string> Lines() const;
  /// Waits up to `timeout` for a line holding `part`.
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  class Buf : public std::streambuf {
   public:
    std::string Text() const {
      std::lock_guard lock(mu_);
      return text_;
    }

   protected:
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu_);
        text_.push_back(static_cast<char>(c));
      }
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };
  Buf buf_;
};

/// The loopback a HeldPort is on: 127.0.0.1 (with any_address 0.0.0.0) or
/// ::1 (with any_address ::, IPv6 only).
enum class Family { kV4, kV6 };

/// A listener held by the test (another program), so that the daemon finds
/// the port in use: on the loopback address or on every address, with or
/// without SO_REUSEADDR.
class HeldPort {
 public:
  explicit HeldPort(std::int64_t port, bool any_address = false, bool reuse = true, Family family = Family::kV4);
  std::int64_t port() const { return port_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::int64_t port_;
};

/// True when the daemon could bind 127.0.0.1:`port` right now.
bool PortIsFree(std::int64_t port);

/// True when the daemon could bind the twin [::1]:`port` right now.
bool V6PortIsFree(std::int64_t port);

/// The line of a target whose port has no twin on [::1] because another
/// program holds it there.
std::string TwinTakenLine(const std::string& label, std::int64_t port);

/// The first `count` ports of 13370..13869 that are free right now, lowest first.
std::vector<std::int64_t> FreeLocalPorts(std::size_t count);

/// A free port outside the automatic range that the system does not hand out
/// on its own, so that it stays free until the test uses it.
std::int64_t FreeOutsidePort();

/// The system's words for a port in use as the daemon's messages carry them:
/// "address already in use" on Linux, a sentence of its own on Windows.
std::string AddressInUse();

/// A daemon started on a system-chosen control port with captured streams.
struct Running {
  Capture out;
  Capture err;
  std::unique_ptr<Daemon> daemon;

  explicit Running(Options options = {});
  ~Running();
  /// Start's result (the daemon is started in the constructor).
  Error started;
};

/// Keeps the daemon's registry thread busy with a job of its own for the
/// object's life, as a long registry operation would, so that a test can show
/// what still answers meanwhile.
class BusyRegistry {
 public:
  explicit BusyRegistry(Daemon& daemon);
  ~BusyRegistry();
  BusyRegistry(const BusyRegistry&) = delete;
  BusyRegistry& operator=(const BusyRegistry&) = delete;

 private:
  std::promise<void> release_;
  std::future<void> done_;
};

/// One HTTP answer as read from the wire.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool closed = false;  // the server closed the connection within the close wait
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

/// Sends `raw` (a whole request) to 127.0.0.1:`port` with the control
/// server's test client and reads one answer; `head` for a HEAD request (no
/// body follows the header). With a close wait, then watches the connection
/// that long for the server's close.
Answer Exchange(std::int64_t port, const std::string& raw, bool head = false,
                std::chrono::milliseconds close_wait = std::chrono::milliseconds(0));

/// A request with a loopback Host, the JSON content type and `body`.
std::string JsonRequest(const std::string& method, const std::string& target, const std::string& body = "");

}  // namespace brenvo::daemon::test_support
