#pragma once
// Connecting to a name with several addresses the way dual-stack clients do:
// attempts start one after another, a short delay apart, and overlap, so a
// dead address (IPv6 broken somewhere on the path, a host that drops SYNs)
// costs a quarter of a second instead of the whole dial limit.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <vector>

#include "base/result.h"

namespace brenvo::proxy {

/// How long an attempt has before the next one starts beside it.
constexpr std::chrono::milliseconds kAttemptDelay{250};

/// `endpoints` in the order their attempts start: the family of the first
/// (the system's preference) first, then the two families alternating, each
/// family's addresses keeping their order.
std::vector<boost::asio::ip::tcp::endpoint> InterleaveFamilies(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

/// Connects to one of `endpoints` on `executor`, which must be served by one
/// thread. Attempts start in InterleaveFamilies order, the next one
/// `attempt_delay` after the previous or as soon as it fails, whichever comes
/// first; the first connection made wins and every other attempt is closed.
/// Fails at `deadline` with "connection timed out", or when every attempt
/// has failed with the reason of the one that failed last.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> ConnectRace(
    boost::asio::any_io_executor executor, std::vector<boost::asio::ip::tcp::endpoint> endpoints,
    std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds attempt_delay = kAttemptDelay);

}  // namespace brenvo::proxy
