#pragma once
// The two-way relay between the local connection and the gateway connection.
#include <boost/asio/awaitable.hpp>

#include "proxy/half_closer.h"

namespace brenvo::proxy {

/// One direction: copies `source` to `destination` (through a pooled buffer
/// only while data flows) until end of stream or the first failed read or write, then closes the
/// write direction of `destination`. Every outcome is dropped on purpose: one
/// direction ending, for whatever reason, must not end the other. Never throws.
boost::asio::awaitable<void> copyHalf(HalfCloser& destination, HalfCloser& source);

/// Both directions at once; returns when both have ended. Both sides must be
/// used from the calling coroutine's thread only. Never throws.
boost::asio::awaitable<void> relay(HalfCloser& local, HalfCloser& gateway);

}  // namespace brenvo::proxy
