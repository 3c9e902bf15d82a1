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
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "control/protocol.h"
#include "control_server/http.h"
#include "daemon/daemon.h"
#include "daemon/log.h"
#include "daemon/target.h"
#include "state/instance.h"
#include "state/state.h"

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

  std::mutex mu;                                            // the registry lock
  std::map<std::string, std::shared_ptr<target>> targets;  // guarded by mu
  bool closed = false;                                      // guarded by mu; set by Close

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
  struct Opened {
    std::shared_ptr<target> opened;
    bool reassigned = false;
  };
  /// `held`: the ports of the registered targets, which the automatic scan skips.
  Result<Opened> open(const std::string& hostname, const std::string& name, std::int64_t requested,
                      const std::set<std::int64_t>& held);
  std::set<std::int64_t> heldPorts() const;  // the caller holds mu
  boost::asio::awaitable<void> accept(std::shared_ptr<target> t);
  std::string currentLabel(const target& t);  // takes mu
  boost::asio::io_context& nextWorker();

  // --- registry (registry.cpp); every one of these runs on the registry thread
  Result<control::AddResponse> Add(std::string_view hostname, std::string_view name, std::int64_t port);
  Result<control::Target> Remove(std::string_view selector);
  std::vector<control::Target> List();
  std::vector<control::Target> list();  // mu held
  Error checkName(std::string_view name, const std::string& hostname);  // mu held
  Error save();                                                         // mu held
  Error persist();

  // --- lifecycle (lifecycle.cpp)
  Error Start();
  boost::asio::awaitable<void> serveControl(std::shared_ptr<control_server::Server> served);
  void restore(std::vector<state::Target> entries);  // registry thread
  Error Close();
  void teardown();  // registry thread

  // --- control API (handlers.cpp)
  control_server::Handler routes();
  boost::asio::awaitable<control_server::Response> handleStatus(control_server::Request& request);
  boost::asio::awaitable<control_server::Response> handleList(control_server::Request& request);
  boost::asio::awaitable<control_server::Response> handleAdd(control_server::Request& request);
  boost::asio::awaitable<control_server::Response> handleRemove(control_server::Request& request);

  /// Runs `work` on the registry thread and returns its result; runs it in
  /// place when already there. Blocks the calling thread.
  template <class F>
  auto onRegistry(F work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (registry_ctx.get_executor().running_in_this_thread()) return work();
    std::packaged_task<R()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(registry_ctx, [&task] { task(); });
    return result.get();
  }

  /// The same for a coroutine: the awaiting thread is not blocked.
  ///
  /// The result goes straight back to the awaiting coroutine's executor. (A
  /// co_spawn onto the registry context would first queue its completion
  /// behind every registry operation posted meanwhile, so that under a burst
  /// of requests each answer would wait for the whole burst.)
  template <class F>
  auto awaitRegistry(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    const auto awaiting = co_await boost::asio::this_coro::executor;
    std::optional<R> result;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [&](auto resume) {
          boost::asio::post(registry_ctx, [&, resume = std::move(resume),
                                           guard = boost::asio::make_work_guard(awaiting)]() mutable {
            result.emplace(work());
            boost::asio::post(awaiting, std::move(resume));
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
};

}  // namespace brenvo::daemon
