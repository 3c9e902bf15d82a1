#pragma once
// Keep-alive probes early enough for the networks between a player and the
// gateway: home routers, carrier NAT and company firewalls forget an idle
// flow after minutes, long before the systems' default first probe (2 hours).
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace brenvo::proxy {

/// The first probe after this much idle time, then one every kKeepAliveInterval.
inline constexpr std::chrono::seconds kKeepAliveIdle{45};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

/// Turns keep-alive on for `socket` with probes after `idle` and then every
/// `interval` (whole seconds). There is no idle limit of our own: a flow
/// ends only when the probes go unanswered. The error is the system's.
boost::system::error_code EnableKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                                          std::chrono::seconds interval);

}  // namespace brenvo::proxy
