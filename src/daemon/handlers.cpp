// The control API's endpoints: each answers from the daemon's options or
// turns the request into one registry operation.
#include "control_server/guard.h"
#include "control_server/respond.h"
#include "control_server/router.h"
#include "daemon/daemon_impl.h"
#include "daemon/platform.h"

namespace brenvo::daemon {

namespace asio = boost::asio;
using control_server::Request;
using control_server::Response;

namespace {

constexpr int kOK = 200;
constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;

}  // namespace

control_server::Handler Daemon::Impl::routes() {
  control_server::Router router;
  router.Handle("GET /v1/status", [this](Request& request) { return handleStatus(request); });
  router.Handle("GET /v1/targets", [this](Request& request) { return handleList(request); });
  router.Handle("POST /v1/targets", [this](Request& request) { return handleAdd(request); });
  router.Handle("DELETE /v1/targets/{selector}", [this](Request& request) { return handleRemove(request); });
  return control_server::guard(std::move(router));
}

// Takes no lock: the status answers while a registry operation holds `mu`,
// which is how clients tell a busy daemon from a missing one.
asio::awaitable<Response> Daemon::Impl::handleStatus(Request&) {
  co_return control_server::writeJSON(kOK, control::Status{"brenvo-proxy", opts.Version, ProcessID()});
}

asio::awaitable<Response> Daemon::Impl::handleList(Request&) {
  auto targets = co_await awaitRegistry([this] { return List(); });
  co_return control_server::writeJSON(kOK, control::ListResponse{std::move(targets)});
}

asio::awaitable<Response> Daemon::Impl::handleAdd(Request& request) {
  // The server hands on at most the first kMaxBodyBytes of the body, so a
  // value that does not end within them fails to decode here.
  auto decoded = control::Decode<control::AddRequest>(request.message.body());
  if (!decoded) co_return control_server::writeError(kBadRequest, "malformed request body");
  const control::AddRequest add = std::move(decoded).value();
  auto added = co_await awaitRegistry([this, &add] { return Add(add.Hostname, add.Name, add.Port); });
  if (!added) co_return control_server::writeError(kBadRequest, added.error().message());
  co_return control_server::writeJSON(kOK, *added);
}

asio::awaitable<Response> Daemon::Impl::handleRemove(Request& request) {
  const std::string selector = request.path_values["selector"];
  auto removed = co_await awaitRegistry([this, &selector] { return Remove(selector); });
  if (!removed) co_return control_server::writeError(kNotFound, removed.error().message());
  co_return control_server::writeJSON(kOK, control::RemoveResponse{*removed});
}

}  // namespace brenvo::daemon
