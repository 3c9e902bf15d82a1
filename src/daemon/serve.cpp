// Opening a target and serving its listeners.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

#include "base/accept_backoff.h"
#include "base/sys_error.h"
#include "daemon/daemon_impl.h"
#include "daemon/listen.h"
#include "daemon/open_connections.h"

namespace brenvo::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::io_context& Daemon::Impl::nextWorker() { return *workers[next_worker.fetch_add(1) % workers.size()]; }

RegistryEffects Daemon::Impl::registryEffects() {
  RegistryEffects effects;
  effects.bind = [this](std::int64_t requested, const std::set<std::int64_t>& held) {
    return listen(registry_ctx.get_executor(), requested, held);
  };
  effects.serve = [this](const std::shared_ptr<target>& t) { serve(t); };
  effects.save = [this](std::vector<state::Target> targets) {
    return state::Save(state::State{control_port.load(), std::move(targets)});
  };
  effects.log = [this](const std::string& line) { log.Line(line); };
  return effects;
}

void Daemon::Impl::serve(const std::shared_ptr<target>& t) {
  // The tunnel keeps the label of this moment; a later rename shows only in
  // the registry's own lines.
  t->tunnel = proxy::NewTunnel(t->hostname, t->label(), opts.Proxy);
  // The loop of the twin on [::1] is the same loop; its lines name the
  // address, since the port alone names the listener on 127.0.0.1.
  asio::co_spawn(registry_ctx, accept(t, t->listener, std::to_string(t->port)), asio::detached);
  if (t->twin) asio::co_spawn(registry_ctx, accept(t, *t->twin, fmt::format("[::1]:{}", t->port)), asio::detached);
}

// A shortage (descriptors, memory) pauses the loop, with one line when it
// begins, and the loop goes on once a connection is accepted again: players
// keep their tools pointed at the port for hours.
asio::awaitable<void> Daemon::Impl::accept(std::shared_ptr<target> t, tcp::acceptor& listener, std::string where) {
  AcceptBackoff backoff;
  for (;;) {
    asio::io_context& worker = nextWorker();
    auto [ec, socket] = co_await listener.async_accept(asio::any_io_executor(worker.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    // A removed target's listener is closed on this same thread, either
    // while an accept is pending (operation_aborted) or before the loop's
    // next accept (the listener is no longer open).
    if (ec && (ec == asio::error::operation_aborted || !listener.is_open())) co_return;
    if (ec && TemporaryAcceptFailure(ec)) {
      if (backoff.Failed()) {
        errorf("{}: cannot accept on {} for now, retrying: {}", registry.Label(*t), where, Describe(ec));
      }
      co_await backoff.Wait(registry_ctx.get_executor());
      continue;
    }
    if (ec) {
      errorf("{}: stopped accepting on {}: {}", registry.Label(*t), where, Describe(ec));
      co_return;
    }
    backoff.Succeeded();
    // The function object lives until the task ends: it keeps a share of
    // the tunnel, so the tunnel outlives its target's removal while this
    // connection runs, and the connection's place in the count. Handle
    // throws nothing.
    asio::co_spawn(
        worker,
        [tunnel = t->tunnel, local = std::move(socket),
         counted = OpenConnections::Held(ProcessOpenConnections())]() mutable {
          return tunnel->Handle(std::move(local));
        },
        asio::detached);
  }
}

}  // namespace brenvo::daemon
