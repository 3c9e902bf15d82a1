/*
 * Derives a target's label and protocol view from its current fields on each call, and decides
 * whether a selector picks it, with ParseInteger telling port numbers from other text.
 */
#include "daemon/target.h"

#include <charconv>

#include "proxy/hostname.h"

namespace brenvo::daemon {

std::string target::label() const { return proxy::TargetLabel(hostname, name); }

control::Target target::view() const { return control::Target{hostname, name, port, control::LocalAddr(port)}; }

bool target::matches(std::string_view selector) const {
  if (selector == hostname) return true;
  if (!name.empty() && selector == name) return true;
  const auto number = ParseInteger(selector);
  return number && *number == port;
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Also stops a second sign: "+-5" has become "-5" by now, and from_chars would accept that as
  // minus five.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign attached, so that the most negative value fits.
  std::string signed_text = negative ? "-" : "";
  signed_text.append(text);
  std::int64_t value = 0;
  const char* end = signed_text.data() + signed_text.size();
  const auto [ptr, ec] = std::from_chars(signed_text.data(), end, value, 10);
  // A value beyond 64 bits ends here with result_out_of_range, so "9223372036854775808" is no
  // number.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace brenvo::daemon
