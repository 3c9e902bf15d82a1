#include "daemon/daemon.h"

#include <iostream>

#include "daemon/daemon_impl.h"

namespace brenvo::daemon {

namespace asio = boost::asio;

namespace {

// One core is left to the tools at the other end of the tunnels and to the
// registry and lookup threads. Workers share OpenSSL's process-wide locks:
// on two cores a second worker made each new connection cost about 15 % more
// CPU and bought no more connections per second.
std::size_t workerCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 1;
}

}  // namespace

Daemon::Impl::Impl(Options options) : opts(std::move(options)), log(opts.Err ? *opts.Err : std::cerr) {
  if (!opts.Err) opts.Err = &std::cerr;
  if (!opts.Proxy.Errorf) {
    // Tunnels report through the daemon's own log, one whole line at a time.
    opts.Proxy.Errorf = [this](const std::string& line) { log.Line(line); };
  }
  for (std::size_t i = 0; i < workerCount(); ++i) {
    workers.push_back(std::make_unique<asio::io_context>(1));
    // A context makes its reactor, with descriptors of its own, when its
    // first socket is made: made by an accept while descriptors run out, it
    // would throw out of the accept loop. The first socket is made here.
    asio::ip::tcp::socket first(*workers.back());
  }
  guards.push_back(asio::make_work_guard(registry_ctx));
  guards.push_back(asio::make_work_guard(control_ctx));
  for (auto& worker : workers) guards.push_back(asio::make_work_guard(*worker));
  threads.emplace_back([this] { registry_ctx.run(); });
  threads.emplace_back([this] { control_ctx.run(); });
  for (auto& worker : workers) threads.emplace_back([ctx = worker.get()] { ctx->run(); });
}

Daemon::Impl::~Impl() {
  // Tunnels still relaying end here, with the process: nothing waits for them.
  guards.clear();
  registry_ctx.stop();
  control_ctx.stop();
  for (auto& worker : workers) worker->stop();
  for (auto& thread : threads) thread.join();
  // The I/O objects go before the contexts they belong to.
  server.reset();
  control.reset();
}

std::unique_ptr<Daemon> New(Options options) { return std::unique_ptr<Daemon>(new Daemon(std::move(options))); }

Daemon::Daemon(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Daemon::~Daemon() = default;

Error Daemon::Start() { return impl_->Start(); }

Error Daemon::Close() { return impl_->Close(); }

std::int64_t Daemon::ControlPort() const { return impl_->control_port.load(); }

Result<control::AddResponse> Daemon::Add(std::string_view hostname, std::string_view name, std::int64_t port) {
  return impl_->registry_thread.Run([&] { return impl_->registry.Add(hostname, name, port); });
}

Result<control::Target> Daemon::Remove(std::string_view selector) {
  return impl_->registry_thread.Run([&] { return impl_->registry.Remove(selector); });
}

std::vector<control::Target> Daemon::List() {
  return impl_->registry_thread.Run([&] { return impl_->registry.List(); });
}

}  // namespace brenvo::daemon
