// The control API's endpoints: each answers from the daemon's version or
// turns the request into one registry operation.
#include "daemon/handlers.h"

#include <memory>

#include "control_server/guard.h"
#include "control_server/respond.h"
#include "control_server/router.h"
#include "daemon/platform.h"

namespace brenvo::daemon {

namespace asio = boost::asio;
using control_server::Request;
using control_server::Response;

namespace {

constexpr int kOK = 200;
constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;

struct Endpoints {
  Registry& registry;
  RegistryThread thread;
  std::string version;
};
using Api = std::shared_ptr<const Endpoints>;

// Takes no lock: the status answers while a registry operation holds `mu`,
// which is how clients tell a busy daemon from a missing one.
asio::awaitable<Response> handleStatus(Api api, Request&) {
  co_return control_server::writeJSON(kOK, control::Status{"brenvo-proxy", api->version, ProcessID()});
}

asio::awaitable<Response> handleList(Api api, Request&) {
  auto targets = co_await api->thread.Await([&registry = api->registry] { return registry.List(); });
  co_return control_server::writeJSON(kOK, control::ListResponse{std::move(targets)});
}

asio::awaitable<Response> handleAdd(Api api, Request& request) {
  // The server hands on at most the first kMaxBodyBytes of the body, so a
  // value that does not end within them fails to decode here.
  auto decoded = control::Decode<control::AddRequest>(request.message.body());
  if (!decoded) co_return control_server::writeError(kBadRequest, "malformed request body");
  const control::AddRequest add = std::move(decoded).value();
  auto added = co_await api->thread.Await(
      [&registry = api->registry, &add] { return registry.Add(add.Hostname, add.Name, add.Port); });
  if (!added) co_return control_server::writeError(kBadRequest, added.error().message());
  co_return control_server::writeJSON(kOK, *added);
}

asio::awaitable<Response> handleRemove(Api api, Request& request) {
  const std::string selector = request.path_values["selector"];
  auto removed =
      co_await api->thread.Await([&registry = api->registry, &selector] { return registry.Remove(selector); });
  if (!removed) co_return control_server::writeError(kNotFound, removed.error().message());
  co_return control_server::writeJSON(kOK, control::RemoveResponse{*removed});
}

}  // namespace

control_server::Handler routes(Registry& registry, RegistryThread thread, std::string version) {
  const Api api = std::make_shared<const Endpoints>(Endpoints{registry, thread, std::move(version)});
  control_server::Router router;
  router.Handle("GET /v1/status", [api](Request& request) { return handleStatus(api, request); });
  router.Handle("GET /v1/targets", [api](Request& request) { return handleList(api, request); });
  router.Handle("POST /v1/targets", [api](Request& request) { return handleAdd(api, request); });
  router.Handle("DELETE /v1/targets/{selector}", [api](Request& request) { return handleRemove(api, request); });
  return control_server::guard(std::move(router));
}

}  // namespace brenvo::daemon
