// The daemon's life: start-up with restore, and shutdown.
#include <boost/asio/detached.hpp>

#include "control_server/server.h"
#include "daemon/daemon_impl.h"
#include "daemon/handlers.h"
#include "daemon/listen.h"
#include "daemon/platform.h"
#include "peer/peer_user.h"
#include "proxy/hostname.h"

namespace brenvo::daemon {

namespace asio = boost::asio;

namespace {

// The refusal of a daemon that finds the state directory held by another.
Error alreadyRunning() {
  if (std::int64_t port = state::PublishedControlPort()) {
    return Error(fmt::format("a daemon is already running on 127.0.0.1:{}", port));
  }
  // The other daemon has not bound its control port yet.
  auto path = state::LockPath();
  return Error(fmt::format("a daemon is already starting (it holds {})", path.ok() ? *path : "the state directory"));
}

}  // namespace

Error Daemon::Impl::Start() {
  // Before anything else: two daemons restoring the same targets would take
  // each other's ports and overwrite each other's state file.
  auto locked = state::LockInstance();
  if (!locked) {
    if (Is(locked.error(), state::ErrInstanceLocked)) return alreadyRunning();
    return locked.error();
  }
  instance.emplace(std::move(locked).value());
  state::RemoveStaleTemporaries();
  RaiseOpenFileLimit();

  auto loaded = state::Load();
  if (!loaded) return loaded.error();

  auto bound = BindLoopback(control_ctx.get_executor(), opts.ControlPort);
  if (!bound) return Wrap("open control port", bound.error());
  control.emplace(std::move(bound).value());
  boost::system::error_code ec;
  control_port = control->local_endpoint(ec).port();
  // Only a courtesy to a daemon refused meanwhile: a failure changes nothing.
  static_cast<void>(instance->Publish(control_port));

  server = std::make_shared<control_server::Server>(control_ctx, std::move(*control),
                                                    routes(registry, registry_thread, opts.Version), opts.ControlLimits,
                                                    peer::PeerIsOwnUser);
  control.reset();
  // Control requests may arrive from here on, while the restore still runs.
  asio::co_spawn(control_ctx, serveControl(server), asio::detached);

  registry_thread.Run([&] { registry.Restore(std::move(loaded->Targets)); });

  if (auto err = registry_thread.Run([&] { return registry.Persist(); })) return err;

  for (const control::Target& served : registry_thread.Run([&] { return registry.List(); })) {
    *opts.Out << served.LocalAddr << '\t' << proxy::TargetLabel(served.Hostname, served.Name) << '\n';
  }
  opts.Out->flush();
  return {};
}

// The task keeps a share of the server, so Close and the destructor may drop
// theirs at any time. Serving ends without an error only after Close.
asio::awaitable<void> Daemon::Impl::serveControl(std::shared_ptr<control_server::Server> served) {
  Error err = co_await served->Serve();
  if (err) errorf("control port: {}", err.message());
}

Error Daemon::Impl::Close() {
  registry_thread.Run([this] { registry.Close(); });
  control_port = 0;
  if (server) server->Close();
  registry_thread.Run([this] { instance.reset(); });
  return {};
}

}  // namespace brenvo::daemon
