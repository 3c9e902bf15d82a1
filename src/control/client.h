#pragma once
// The client side of the control API, used by the short-lived commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/protocol.h"

namespace brenvo::control {

/// "no brenvo-proxy daemon is running": nothing of this program answers at the
/// control port. Compare with brenvo::is, never by text.
extern const brenvo::Error ErrNoDaemon;

/// Talks to the daemon at 127.0.0.1:<port>; each call is one HTTP exchange
/// limited to 10 seconds. Blocking; safe to use from one thread at a time.
class Client {
 public:
  explicit Client(std::int64_t port);

  std::int64_t Port() const { return port_; }

  /// GET /v1/status; ErrNoDaemon when the answer's service is not ours.
  Result<control::Status> Status() const;
  /// POST /v1/targets; a refusal comes back with the daemon's message.
  Result<AddResponse> Add(const AddRequest& request) const;
  /// GET /v1/targets: the targets in ascending local-port order.
  Result<std::vector<control::Target>> List() const;
  /// DELETE /v1/targets/<selector escaped as one path segment>.
  Result<control::Target> Remove(std::string_view selector) const;

 private:
  /// The one exchange with the daemon: sends `body` (JSON) when given, with
  /// "Content-Type: application/json" always, and on status 200 reads the
  /// answer's first JSON value into `answer` when given. Fails with
  /// ErrNoDaemon when a connect, read or write fails, with errors of their
  /// own on the time limit or an answer that is missing or not HTTP, with the
  /// daemon's message or "daemon returned <code> <reason>" on another status.
  template <class Answer>
  brenvo::Error doRequest(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                  Answer* answer) const;

  std::int64_t port_;
};

/// A client for the daemon at 127.0.0.1:<port>; nothing is contacted yet.
Client NewClient(std::int64_t port);

/// The selector as one URL path segment: ASCII letters, digits and
/// -_.~$&+:=@ stay, every other byte becomes %XX (upper-case hex).
std::string EscapePathSegment(std::string_view segment);

}  // namespace brenvo::control
