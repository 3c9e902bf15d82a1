#pragma once
// The daemon record behind Daemon: threads, registry, logging, control server.
// Internal to the daemon module.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "daemon/daemon.h"
#include "daemon/log.h"
#include "daemon/registry.h"
#include "daemon/registry_thread.h"
#include "daemon/target.h"
#include "state/instance.h"

namespace brenvo::control_server {
class Server;
}  // namespace brenvo::control_server

namespace brenvo::daemon {

struct Daemon::Impl {
  using tcp = boost::asio::ip::tcp;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  explicit Impl(Options options);
  ~Impl();

  // Threads. Every listener and every registry operation lives on the
  // registry context, so a listener is never closed while another thread
  // starts an accept on it. The control context carries the HTTP server and
  // stays responsive while a registry operation holds `mu`. Tunnels run on
  // the workers. Declared first so that they are destroyed last: the objects
  // below hold I/O objects of these contexts. Among themselves the workers go
  // last: an accept still queued on the registry context holds a socket of a
  // worker, and the registry's work holds the control context's coroutines.
  std::vector<std::unique_ptr<boost::asio::io_context>> workers;
  boost::asio::io_context control_ctx;
  boost::asio::io_context registry_ctx;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next_worker{0};

  Options opts;
  Log log;

  RegistryThread registry_thread{registry_ctx};
  Registry registry{registryEffects()};

  std::optional<state::InstanceLock> instance;  // from the start of Start until Close
  std::optional<tcp::acceptor> control;  // the control listener, until the server takes it
  std::atomic<std::int64_t> control_port{0};
  std::shared_ptr<control_server::Server> server;

  // --- logging (daemon.cpp)
  template <class... Args>
  void errorf(fmt::format_string<Args...> format, Args&&... args) {
    log.Line(fmt::format(format, std::forward<Args>(args)...));
  }

  // --- targets (serve.cpp)
  /// The registry's effects: the real listeners, tunnels and state file.
  RegistryEffects registryEffects();
  /// Gives `t` its tunnel and starts the accept loop of each of its
  /// listeners on the registry thread.
  void serve(const std::shared_ptr<target>& t);
  /// Hands every connection `listener` accepts to `t`'s tunnel; `where` names
  /// the listener in the loop's lines. `t` owns the listener and is kept alive.
  boost::asio::awaitable<void> accept(std::shared_ptr<target> t, tcp::acceptor& listener, std::string where);
  boost::asio::io_context& nextWorker();

  // --- lifecycle (lifecycle.cpp)
  Error Start();
  boost::asio::awaitable<void> serveControl(std::shared_ptr<control_server::Server> served);
  Error Close();
};

}  // namespace brenvo::daemon
