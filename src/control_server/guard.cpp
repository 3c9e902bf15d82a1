/*
 * Wraps a request handler with checks that run before it: the request must come from the daemon's
 * own user, name a loopback host, and, unless it is a GET, declare a JSON body. A refused request
 * is answered with 403 or 415 and never reaches the wrapped handler. The host check splits off the
 * port and then parses the rest as a literal IPv4 or IPv6 address, so no name is ever looked up.
 * The content type check is a small parser that consumes a string_view from the front, helper by
 * helper.
 */
#include "control_server/guard.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/text.h"
#include "control_server/request_target.h"
#include "control_server/respond.h"

namespace brenvo::control_server {
namespace {

constexpr std::string_view kOtherUser = "requests must come from the user that runs the daemon";
constexpr std::string_view kNotLoopback = "requests must address the control port as 127.0.0.1 or localhost";
constexpr std::string_view kNotJSON = "mutations require Content-Type: application/json";

// The host part of "host:port", "[v6]:port" (port possibly empty) or "[v6]";
// the whole text when it does not split that way.
std::string_view hostPart(std::string_view text) {
  // "[::1]:13370" gives "::1". Text with unbalanced or stray brackets comes back whole, and the
  // address parsers then refuse it because a bracket fits neither form.
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return text;
    std::string_view host = text.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return text;
    std::string_view port = text.substr(close + 1);
    // A Host header may name an IPv6 address in brackets without a port.
    if (port.empty()) return host;
    if (port.front() != ':') return text;
    port.remove_prefix(1);
    if (port.find_first_of(":[]") != std::string_view::npos) return text;
    return host;
  }
  std::size_t colon = text.find(':');
  // Two or more colons without brackets cannot be host and port, so a bare "::1" is kept whole and
  // still reaches the IPv6 parser. Text with no colon is a host without a port.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return text;
  std::string_view host = text.substr(0, colon);
  if (host.find_first_of("[]") != std::string_view::npos) return text;
  return host;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Strict dotted decimal: four numbers 0..255, no leading zeros, no sign.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // Takes up to four digits, one more than allowed, so that "1270" is seen as too long by the
    // check below while value stays at most 9999 and cannot overflow.
    while (digits < text.size() && isDigit(text[digits]) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    // text still begins at this number, so front() is its first digit: "0" passes and "01" does
    // not.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    bytes[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return bytes;
}

// The text forms of RFC 4291: eight groups of one to four hex digits, one
// "::" standing for one or more zero groups, and an optional dotted IPv4
// tail in place of the last two groups. No zone suffix.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  int filled = 0;         // bytes written so far
  int gap = -1;           // where "::" stands, as a byte offset
  if (text.substr(0, 2) == "::") {
    gap = 0;
    text.remove_prefix(2);
  } else if (!text.empty() && text.front() == ':') {
    return std::nullopt;
  }
  while (!text.empty()) {
    if (filled == 16) return std::nullopt;
    // An IPv4 tail: the rest holds a "." before any ":".
    std::size_t next_colon = text.find(':');
    std::size_t dot = text.find('.');
    // When no colon is left, next_colon is npos, the largest value, so any dot then marks an IPv4
    // tail.
    if (dot != std::string_view::npos && dot < next_colon) {
      // The tail takes four bytes, so at most 12 of the 16 may be filled already.
      if (filled > 12) return std::nullopt;
      std::optional<std::array<std::uint8_t, 4>> v4 = parseIPv4(text);
      if (!v4) return std::nullopt;
      for (std::uint8_t b : *v4) bytes[static_cast<std::size_t>(filled++)] = b;
      text = {};
      break;
    }
    std::size_t digits = 0;
    unsigned group = 0;
    while (digits < text.size() && HexValue(text[digits]) >= 0) {
      if (digits == 4) return std::nullopt;
      group = group * 16 + static_cast<unsigned>(HexValue(text[digits]));
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    bytes[static_cast<std::size_t>(filled++)] = static_cast<std::uint8_t>(group >> 8);
    bytes[static_cast<std::size_t>(filled++)] = static_cast<std::uint8_t>(group & 0xff);
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == ':') {
      if (gap >= 0) return std::nullopt;
      // Remembers where the zeros belong; they are put in at the end, once the number of bytes
      // after the gap is known. A second "::" was refused just above, as the split would be
      // ambiguous.
      gap = filled;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // a single trailing ":"
    }
  }
  if (gap < 0) {
    if (filled != 16) return std::nullopt;
    return bytes;
  }
  if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
  std::array<std::uint8_t, 16> expanded{};
  // The bytes after the gap move to the end of the address. For "::1", gap is 0 and filled is 2,
  // so tail is 2 and bytes 0 and 1 go to 14 and 15; what lies between stays zero.
  int tail = filled - gap;
  for (int i = 0; i < gap; ++i) expanded[static_cast<std::size_t>(i)] = bytes[static_cast<std::size_t>(i)];
  for (int i = 0; i < tail; ++i) {
    expanded[static_cast<std::size_t>(16 - tail + i)] = bytes[static_cast<std::size_t>(gap + i)];
  }
  return expanded;
}

bool isLoopbackIPv6(const std::array<std::uint8_t, 16>& a) {
  bool zero_prefix = true;
  for (std::size_t i = 0; i < 10; ++i) zero_prefix = zero_prefix && a[i] == 0;
  if (!zero_prefix) return false;
  bool is_one = a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 1;
  bool mapped_loopback = a[10] == 0xff && a[11] == 0xff && a[12] == 127;
  return is_one || mapped_loopback;
}

// RFC 9110 tchar.
bool isTokenChar(char c) {
  if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

// Takes a leading token off `s`; empty when `s` does not begin with one.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Takes a leading quoted string ("..." with backslash escapes) off `s`.
bool takeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so \" does not end the string. If the backslash is the
      // last character, the loop runs out and the string counts as unterminated.
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// Reads "; name=value" parameters until the end of `s`.
bool validParameters(std::string_view s) {
  std::set<std::string> seen;
  for (;;) {
    skipSpace(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) return true;  // the single trailing ";"
    // Lower-cased so that the duplicate check ignores case: "charset=a; Charset=b" is refused.
    std::string name = AsciiLower(takeToken(s));
    if (name.empty()) return false;
    skipSpace(s);
    if (s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    skipSpace(s);
    // The order relies on takeQuoted leaving s alone when it fails, so that takeToken can try the
    // same text. An empty quoted value is accepted, an empty token is not.
    if (!takeQuoted(s) && takeToken(s).empty()) return false;
    if (!seen.insert(std::move(name)).second) return false;
  }
}

std::string requestHost(const Request& request) {
  std::optional<RequestTarget> target = ParseRequestTarget(request.message.target());
  // A host in the request target wins over the Host header. It is copied, since target ends with
  // this function.
  if (target && target->host) return *target->host;
  auto host = request.message.find(http::field::host);
  if (host == request.message.end()) return {};
  return std::string(host->value());
}

std::string_view firstContentType(const Request& request) {
  auto field = request.message.find(http::field::content_type);
  if (field == request.message.end()) return {};
  return field->value();
}

// Wraps a finished response as an awaitable, so the refusals in guard have the same type as the
// wrapped handler's result. Taking the response by value keeps it alive in the coroutine until it
// is awaited.
boost::asio::awaitable<Response> ready(Response response) { co_return response; }

}  // namespace

bool loopbackHost(std::string_view host) {
  std::string_view name = hostPart(host);
  if (name == "localhost") return true;
  if (std::optional<std::array<std::uint8_t, 4>> v4 = parseIPv4(name)) return (*v4)[0] == 127;
  if (std::optional<std::array<std::uint8_t, 16>> v6 = parseIPv6(name)) return isLoopbackIPv6(*v6);
  return false;
}

bool jsonContentType(std::string_view value) {
  std::size_t semicolon = value.find(';');
  // Without a semicolon the position is npos and substr takes the whole value. The views below
  // point into media_type, so it must outlive them.
  std::string media_type = AsciiLower(trimSpace(value.substr(0, semicolon)));
  std::string_view rest = media_type;
  std::string_view type = takeToken(rest);
  if (type.empty() || rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  std::string_view subtype = takeToken(rest);
  if (subtype.empty() || !rest.empty()) return false;
  // The slice keeps its leading ";", which validParameters expects before each parameter.
  // Well-formed parameters are otherwise ignored, so "application/json; charset=utf-8" passes.
  if (semicolon != std::string_view::npos && !validParameters(value.substr(semicolon))) return false;
  return type == "application" && subtype == "json";
}

Handler guard(Handler next) {
  // This lambda is a plain function, not a coroutine: the checks run as soon as it is called, and
  // next's awaitable is passed on as it is. The first failing check decides the answer, so a wrong
  // host gets 403 even if the content type is wrong too.
  return [next = std::move(next)](Request& request) -> boost::asio::awaitable<Response> {
    if (request.from_other_user) return ready(writeError(403, kOtherUser));
    if (!loopbackHost(requestHost(request))) return ready(writeError(403, kNotLoopback));
    // Everything but GET needs the header, including a DELETE that carries no body. A missing
    // header reads as empty text, which has no media type and so gets 415.
    if (request.message.method_string() != "GET" && !jsonContentType(firstContentType(request))) {
      return ready(writeError(415, kNotJSON));
    }
    return next(request);
  };
}

}  // namespace brenvo::control_server
