#pragma once
// Challenge hostnames: the test for a TCP-challenge hostname and its short form.
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenvo::proxy {

/// The platform's hostname suffixes, fixed at build time.
extern const std::string_view TCPSuffix;
extern const std::string_view WebSuffix;

/// The hostname to store: `text` with Unicode white space trimmed from both
/// ends, when it is a TCP-challenge hostname. Otherwise fails with the web
/// message or the "not a challenge hostname" message.
Result<std::string> NormalizeHostname(std::string_view text);

/// The display form: the first 8 bytes, "…." and the rest after the first
/// dot when the first label is longer than 12 bytes; otherwise unchanged.
std::string ShortHostname(std::string_view hostname);

/// What a target is shown by, in the daemon's lines and the commands' tables:
/// its name with control characters escaped (a hand-edited state file may
/// still hold some), else the short form of its hostname.
std::string TargetLabel(std::string_view hostname, std::string_view name);

}  // namespace brenvo::proxy
