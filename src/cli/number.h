#pragma once
// Integer flag values: signed 64-bit with base prefixes and digit separators.
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace brenvo::cli {

/// Reads a signed 64-bit integer: an optional sign, then "0x" (base 16), "0o"
/// or a bare leading "0" (base 8), "0b" (base 2) or plain decimal digits;
/// prefixes in either case. An underscore may stand between two digits or
/// right after a prefix and is ignored. Fails with "not an integer" or
/// "out of range for a 64-bit integer".
Result<std::int64_t> ParseInt(std::string_view text);

}  // namespace brenvo::cli
