#pragma once
// Automatic proxy configuration (a configuration script named by the user's
// settings or found on the network), asked per connection off the workers:
// the platform's call blocks, may download a script and runs it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/outbound_proxy.h"

namespace brenvo::proxy {

/// What automatic configuration answered for one host.
struct AutomaticAnswer {
  std::optional<OutboundProxy> proxy;  // none: connect directly
  std::string failure;  // why configuration failed, where the user should hear of it; empty for a plain "direct"
};

/// Asks the platform which proxy a connection to `url` should use. Blocks;
/// runs on a thread of its own.
using FindProxyFunc = std::function<AutomaticAnswer(const std::string& url)>;

/// The proxy entry of an automatic answer ("PROXY host:port", "SOCKS host",
/// "host:port", "socks=host:port", the first of a list): http CONNECT for a
/// plain or PROXY entry (port 80 when none is given), socks5 for a SOCKS
/// one. Nothing for "DIRECT" or an empty answer; the error for an entry that
/// cannot be used.
Result<std::optional<OutboundProxy>> ParseAutomaticAnswer(std::string_view answer);

/// The answers of one configuration, shared by every tunnel.
class AutomaticProxy {
 public:
  /// Answers are kept for `keep` per host name.
  explicit AutomaticProxy(FindProxyFunc find, std::chrono::steady_clock::duration keep = std::chrono::seconds(60));
  ~AutomaticProxy();
  AutomaticProxy(const AutomaticProxy&) = delete;
  AutomaticProxy& operator=(const AutomaticProxy&) = delete;

  /// The answer for a connection to `hostname` (asked as
  /// "https://<hostname>/"): a kept one, the one already being asked for, or
  /// a new one asked on a configuration thread. At `deadline` the wait ends
  /// with a direct answer whose failure says it timed out; the question
  /// goes on and its answer is kept for the next connection.
  boost::asio::awaitable<AutomaticAnswer> For(boost::asio::any_io_executor executor, std::string hostname,
                                              std::chrono::steady_clock::time_point deadline);

  /// True the first time a line is given, false ever after: lines about
  /// automatic configuration are said once, not once per connection.
  bool FirstTime(const std::string& line);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brenvo::proxy
