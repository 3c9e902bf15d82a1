#pragma once
// Percent-decoding of URL parts (request targets, a proxy URL's user info).
#include <optional>
#include <string>
#include <string_view>

namespace brenvo {

/// Percent-decodes `text`; nullopt when a "%" is not followed by two
/// hexadecimal digits. "+" stays "+".
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace brenvo
