#pragma once
// One registered target in memory and its derived forms.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/protocol.h"
#include "proxy/tunnel.h"

namespace brenvo::daemon {

/// A registered challenge hostname with its loopback listeners and tunnel.
/// Everything but `name` is fixed once the target is opened; `name` is read
/// and written only under the registry lock. The listeners are touched only
/// on the registry thread, and opened and closed together.
struct target {
  std::string hostname;  // normalized; the registry key
  std::string name;      // empty when none was given
  std::int64_t port = 0;
  boost::asio::ip::tcp::acceptor listener;             // 127.0.0.1:port, the address the target is known by
  std::optional<boost::asio::ip::tcp::acceptor> twin;  // [::1]:port; none when ::1 was not available
  std::shared_ptr<const proxy::Tunnel> tunnel;

  /// proxy::TargetLabel of the hostname and the current name.
  std::string label() const;
  /// A copy of the target as the control protocol shows it.
  control::Target view() const;
  /// True when `selector` equals the hostname, equals a non-empty name, or is
  /// a base-10 number equal to the port. Nothing is trimmed or case-folded.
  bool matches(std::string_view selector) const;
};

/// The value of `text` read as a base-10 signed 64-bit integer: one optional
/// "+" or "-", then decimal digits only (leading zeros allowed). Nothing when
/// the text is anything else or lies outside the 64-bit range.
std::optional<std::int64_t> ParseInteger(std::string_view text);

}  // namespace brenvo::daemon
