#include "cli/number.h"

#include <limits>

#include "base/text.h"

namespace brenvo::cli {
namespace {

constexpr char kNotAnInteger[] = "not an integer";
constexpr char kOutOfRange[] = "out of range for a 64-bit integer";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// The value of one digit character in any base up to 16, or 99.
int digitValue(char c) {
  const int value = HexValue(c);
  return value >= 0 ? value : 99;
}

struct Split {
  int base = 10;
  std::string_view digits;  // may still hold underscores
  bool prefixed = false;    // an explicit 0x/0o/0b prefix, after which "_" may follow
};

Split splitBase(std::string_view body) {
  if (body.size() >= 2 && body[0] == '0') {
    switch (lower(body[1])) {
      case 'x': return {16, body.substr(2), true};
      case 'o': return {8, body.substr(2), true};
      case 'b': return {2, body.substr(2), true};
      default: return {8, body.substr(1), false};
    }
  }
  return {10, body, false};
}

/// Underscores only between digits (or between a prefix and a digit), so that
/// "1__0", "_1" and "1_" stay errors instead of silently reading as numbers.
bool underscoresSeparateDigits(const Split& split, bool leading_zero) {
  // A bare leading zero counts as a digit before the rest.
  bool after_digit = split.prefixed || leading_zero;
  bool after_underscore = false;
  for (char c : split.digits) {
    if (c == '_') {
      if (!after_digit) return false;
      after_digit = false;
      after_underscore = true;
      continue;
    }
    after_digit = true;
    after_underscore = false;
  }
  return !after_underscore;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Error(kNotAnInteger);

  const Split split = splitBase(body);
  if (!underscoresSeparateDigits(split, !split.prefixed && split.base == 8)) return Error(kNotAnInteger);

  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  bool any_digit = !split.prefixed && split.base == 8;  // "0" followed by digits, or "0_..."
  bool overflow = false;
  for (char c : split.digits) {
    if (c == '_') continue;
    const int d = digitValue(c);
    if (d >= split.base) return Error(kNotAnInteger);
    any_digit = true;
    if (overflow) continue;
    if (magnitude > (kMaxMagnitude - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(split.base)) {
      overflow = true;  // keep scanning: a later bad digit is a syntax error, not a range error
      continue;
    }
    magnitude = magnitude * static_cast<std::uint64_t>(split.base) + static_cast<std::uint64_t>(d);
  }
  if (!any_digit) return Error(kNotAnInteger);
  if (overflow || (!negative && magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return Error(kOutOfRange);
  }
  if (negative) {
    if (magnitude == kMaxMagnitude) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace brenvo::cli
