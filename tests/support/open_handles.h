#pragma once
// How many descriptors (on Windows, handles) the process holds, to find leaks.
#include <cstddef>

namespace brenvo::testsupport {

/// The process's open descriptors on Linux, its open handles of every kind on
/// Windows (Wine always reports 0 here).
std::size_t OpenHandles();

}  // namespace brenvo::testsupport
