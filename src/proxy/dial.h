#pragma once
// The plain TCP dial to the gateway: name resolution and connect under one deadline.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brenvo::proxy {

/// Host and port of an address "host:port" or "[host]:port".
struct HostPort {
  std::string host;
  std::string port;
};

/// Splits `address` at its last colon, removing brackets around the host.
/// Fails with "missing port in address" or "address <a>: too many colons"
/// style messages for malformed text.
Result<HostPort> SplitHostPort(std::string_view address);

/// "host:port", with the host in brackets when it holds a ":".
std::string JoinHostPort(std::string_view host, std::int64_t port);

/// Resolves `target` with the system's resolver (hosts file, DNS) on the
/// process's lookup threads, giving up at `deadline` with "name resolution
/// timed out". The addresses come in the system's order of preference.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> ResolveTcp(
    boost::asio::any_io_executor executor, HostPort target, std::chrono::steady_clock::time_point deadline);

/// Resolves `address` and connects to one of its addresses on `executor`
/// (ConnectRace: the address families raced, attempts overlapping), giving
/// up at `deadline` or `timeout` after the call, whichever is earlier. The
/// error is the platform's reason ("connection refused"), or "connection
/// timed out" / "name resolution timed out" at the limit.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTcp(
    boost::asio::any_io_executor executor, std::string address,
    std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds timeout);

}  // namespace brenvo::proxy
