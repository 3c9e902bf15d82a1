#pragma once
// The client side of the control API, used by the short-lived commands.
#include <cstdint>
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
  Result<AddResponse> Add(const AddRequest& request) const;
  Result<std::vector<control::Target>> List() const;
  /// DELETE /v1/targets/<selector escaped as one path segment>.
  Result<control::Target> Remove(std::string_view selector) const;

 private:
  std::int64_t port_;
};

Client NewClient(std::int64_t port);

/// The selector as one URL path segment: ASCII letters, digits and
/// -_.~$&+:=@ stay, every other byte becomes %XX (upper-case hex).
std::string EscapePathSegment(std::string_view segment);

}  // namespace brenvo::control
