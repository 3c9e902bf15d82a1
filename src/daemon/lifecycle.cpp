// The daemon's life: start-up with restore, and shutdown.
#include <algorithm>
#include <boost/asio/detached.hpp>

#include "base/quote.h"
#include "control_server/server.h"
#include "daemon/daemon_impl.h"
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
    if (is(locked.error(), state::ErrInstanceLocked)) return alreadyRunning();
    return locked.error();
  }
  instance.emplace(std::move(locked).value());
  state::RemoveStaleTemporaries();
  RaiseOpenFileLimit();

  auto loaded = state::Load();
  if (!loaded) return loaded.error();

  auto bound = BindLoopback(control_ctx.get_executor(), opts.ControlPort);
  if (!bound) return wrap("open control port", bound.error());
  control.emplace(std::move(bound).value());
  boost::system::error_code ec;
  control_port = control->local_endpoint(ec).port();
  // Only a courtesy to a daemon refused meanwhile: a failure changes nothing.
  instance->Publish(control_port);

  server = std::make_shared<control_server::Server>(control_ctx, std::move(*control), routes(), opts.ControlLimits,
                                                    peer::PeerIsOwnUser);
  control.reset();
  // Control requests may arrive from here on, while the restore still runs.
  asio::co_spawn(control_ctx, serveControl(server), asio::detached);

  onRegistry([&] { restore(std::move(loaded->Targets)); });

  if (auto err = onRegistry([&] { return persist(); })) return err;

  for (const control::Target& served : onRegistry([&] { return List(); })) {
    *opts.Out << served.LocalAddr << '\t' << labelOf(served) << '\n';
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

// Runs as one job on the registry thread, like every registry operation, so
// an add request for a hostname cannot slip in between a restored target's
// open and its insertion: the add either ran before the restore (and the
// saved entry is then dropped as a duplicate) or runs after it (and finds the
// restored target).
void Daemon::Impl::restore(std::vector<state::Target> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.LocalPort < b.LocalPort; });
  for (const state::Target& entry : entries) {
    auto normalized = proxy::NormalizeHostname(entry.Hostname);
    if (!normalized) {
      errorf("dropping unusable target from the state file: {}", normalized.error().message());
      continue;
    }
    // A hand-edited file may list a hostname twice: the entry with the lowest
    // saved port wins, and the later one is dropped before it binds anything.
    std::optional<std::int64_t> kept_port;
    std::set<std::int64_t> held;
    {
      std::lock_guard lock(mu);
      if (auto found = targets.find(*normalized); found != targets.end()) kept_port = found->second->port;
      held = heldPorts();
    }
    if (kept_port) {
      errorf("dropping unusable target from the state file: {} is already registered on {}", Quote(*normalized),
             control::LocalAddr(*kept_port));
      continue;
    }

    auto opened = open(*normalized, entry.Name, entry.LocalPort, held);
    if (!opened) {
      errorf("{}: {}", proxy::ShortHostname(*normalized), opened.error().message());
      continue;
    }
    std::shared_ptr<target> restored = opened->opened;
    if (opened->reassigned) {
      errorf("{}: local port {} was in use, now on {} \u2014 re-point your tool", restored->label(), entry.LocalPort,
             restored->port);
    }
    std::lock_guard lock(mu);
    targets.emplace(restored->hostname, restored);
  }
}

Error Daemon::Impl::Close() {
  onRegistry([this] { teardown(); });
  control_port = 0;
  if (server) server->Close();
  onRegistry([this] { instance.reset(); });
  return {};
}

void Daemon::Impl::teardown() {
  std::lock_guard lock(mu);
  for (auto& [hostname, t] : targets) {
    boost::system::error_code ignored;
    t->listener.close(ignored);
  }
  targets.clear();
  closed = true;
}

}  // namespace brenvo::daemon
