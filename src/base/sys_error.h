#pragma once
// System error codes as message text.
#include <boost/system/error_code.hpp>
#include <string>

#include "base/text.h"

namespace brenvo {

/// The code's message with its first letter in lower case, as messages are
/// written here ("address already in use").
inline std::string Describe(const boost::system::error_code& ec) { return LowerFirst(ec.message()); }

}  // namespace brenvo
