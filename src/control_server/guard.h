#pragma once
// The guard in front of the control API's router: only the daemon's own user,
// only loopback hosts, and a JSON content type on everything but GET.
#include <string_view>

#include "control_server/http.h"

namespace brenvo::control_server {

/// True when `host` (a Host header or the authority of an absolute request
/// target, port optional) names the loopback interface: exactly "localhost",
/// an IPv4 address in 127.0.0.0/8 in strict dotted decimal, "::1", or an
/// IPv4-mapped IPv6 address of 127.0.0.0/8. IPv6 addresses with a port are
/// written in brackets; a zone suffix is never accepted.
bool loopbackHost(std::string_view host);

/// True when `value` (a Content-Type header value, empty when absent) is a
/// valid media type whose type and subtype are application/json, letter case
/// ignored. Parameters must be well-formed (name=token or name="quoted") and
/// unique; their values are not looked at. One trailing ";" is allowed.
bool jsonContentType(std::string_view value);

/// Wraps `next` so that a request from another user's connection gets 403, a
/// request whose host is not loopback gets 403, and a
/// request whose method is not exactly "GET" without a JSON content type (its
/// first Content-Type header) gets 415, in that order, before `next` sees it.
Handler guard(Handler next);

}  // namespace brenvo::control_server
