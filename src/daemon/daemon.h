#pragma once
// The target daemon: the registry of targets with their loopback listeners,
// the control API server, start-up with restore, and shutdown.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/protocol.h"
#include "control_server/server.h"
#include "proxy/tunnel.h"

namespace brenvo::daemon {

struct Options {
  std::int64_t ControlPort = 0;  // 0: the system chooses
  std::string Version;           // reported by GET /v1/status
  proxy::Config Proxy;           // every target's tunnel gets a copy
  std::ostream* Out = nullptr;   // the start-up table; required
  std::ostream* Err = nullptr;   // log lines; standard error when null
  control_server::ServerLimits ControlLimits;  // the control server's time limits
};

class Daemon;

namespace test_support {
class BusyRegistry;
}  // namespace test_support

/// A new daemon, not started.
std::unique_ptr<Daemon> New(Options options);

class Daemon {
 public:
  ~Daemon();  // stops the daemon's threads; running tunnels end with it
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// Loads the state file, binds the control port, serves the control API,
  /// restores the saved targets, saves the state file and writes one
  /// "<local address>\t<label>\n" line per served target to Options.Out.
  Error Start();

  /// Closes every target's listener and the control server; the state file is
  /// not rewritten.
  Error Close();

  /// The bound control port; 0 while there is no control listener.
  std::int64_t ControlPort() const;

  /// Registry operations; each holds the registry lock for its whole length
  /// and rewrites the state file before it returns. Safe from any thread.
  Result<control::AddResponse> Add(std::string_view hostname, std::string_view name, std::int64_t port);
  Result<control::Target> Remove(std::string_view selector);
  std::vector<control::Target> List();

 private:
  friend std::unique_ptr<Daemon> New(Options options);
  // The daemon's tests keep its registry thread busy through this one.
  friend class test_support::BusyRegistry;
  explicit Daemon(Options options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvo::daemon
