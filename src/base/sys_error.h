#pragma once
// System error codes as message text.
#include <boost/system/error_code.hpp>
#include <cctype>
#include <string>

namespace brenvo {

/// The code's message with its first letter in lower case, as messages are
/// written here ("address already in use").
inline std::string describe(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace brenvo
