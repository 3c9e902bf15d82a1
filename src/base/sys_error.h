#pragma once
// System error codes as message text.
#include <boost/system/error_code.hpp>
#include <string>

#include "base/text.h"

namespace brenvo {

/// The code's message with its first letter in lower case, as messages are
/// written here ("address already in use").
inline std::string Describe(const boost::system::error_code& ec) { return LowerFirst(ec.message()); }

// The former spelling, only until src/daemon moves to Describe: the warnings
// name each call left. Delete it then.
[[deprecated("use Describe")]] inline std::string describe(const boost::system::error_code& ec) { return Describe(ec); }

}  // namespace brenvo
