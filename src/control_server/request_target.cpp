#include "control_server/request_target.h"

#include "base/percent.h"

namespace brenvo::control_server {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// A scheme per RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s.front())) return false;
  for (char c : s) {
    if (!isSchemeChar(c)) return false;
  }
  return true;
}

// Bytes that may never appear in a request target; the HTTP parser refuses
// most of them already, but the target is also parsed outside the server.
bool hasForbiddenByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '#') return true;
  }
  return false;
}

}  // namespace

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target.empty() || hasForbiddenByte(target)) return std::nullopt;
  RequestTarget result;
  if (target == "*") {
    result.path = "*";
    return result;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || !isScheme(rest.substr(0, colon))) return std::nullopt;
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    std::size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    result.host = std::string(authority);
  }
  std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  if (question != std::string_view::npos) result.query = std::string(rest.substr(question + 1));
  if (!PercentDecode(path)) return std::nullopt;
  result.path = path.empty() ? "/" : std::string(path);
  return result;
}

}  // namespace brenvo::control_server
