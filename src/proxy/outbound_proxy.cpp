#include "proxy/outbound_proxy.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/percent.h"
#include "base/quote.h"
#include "base/text.h"
#include "proxy/dial.h"

namespace brenvo::proxy {
namespace {

// A scheme per RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool isScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

Result<ProxyScheme> parseScheme(std::string_view scheme) {
  // Text that is no scheme may be a mistyped password: it is not shown.
  if (!isScheme(scheme)) return Error("invalid proxy URL scheme");
  const std::string name = AsciiLower(scheme);
  if (name == "http") return ProxyScheme::kHttp;
  if (name == "socks5") return ProxyScheme::kSocks5;
  if (name == "socks5h") return ProxyScheme::kSocks5h;
  return Error("unsupported proxy scheme " + Quote(scheme) + " (use http, socks5 or socks5h)");
}

std::string_view schemeName(ProxyScheme scheme) {
  switch (scheme) {
    case ProxyScheme::kHttp: return "http";
    case ProxyScheme::kSocks5: return "socks5";
    case ProxyScheme::kSocks5h: return "socks5h";
  }
  return "http";
}

Result<std::int64_t> parsePort(std::string_view text) {
  const bool digits = !text.empty() && text.size() <= 5 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::int64_t port = digits ? std::stoll(std::string(text)) : 0;
  // The text is not shown: in "user:secret" without a host, it is the password.
  if (port < 1 || port > 65535) return Error("invalid port (a number from 1 to 65535)");
  return port;
}

// A host must be one word a resolver or an address parser can take.
bool plausibleHost(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '/' || c == '@' || c == '[' || c == ']';
  });
}

// "host", "host:port", "[v6]" or "[v6]:port".
Error parseHostAndPort(std::string_view text, std::int64_t default_port, OutboundProxy& proxy) {
  std::string_view host = text;
  std::string_view port;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error("missing \"]\" after the IPv6 address");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("unexpected text after the IPv6 address");
      port = rest.substr(1);
      has_port = true;
    }
    if (host.find(':') == std::string_view::npos) return Error("invalid IPv6 address " + Quote(host));
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    has_port = true;
    if (host.find(':') != std::string_view::npos) return Error("an IPv6 address must be in brackets");
  }
  if (host.empty()) return Error("missing host");
  if (!plausibleHost(host)) return Error("invalid host " + Quote(host));
  proxy.host = std::string(host);
  if (!has_port) {
    proxy.port = default_port;
    return Error{};
  }
  Result<std::int64_t> number = parsePort(port);
  if (!number) return number.error();
  proxy.port = *number;
  return Error{};
}

// "user", "user:password" or empty, percent-decoded. The message never
// shows either part.
Error parseUserInfo(std::string_view text, OutboundProxy& proxy) {
  const std::size_t colon = text.find(':');
  std::optional<std::string> username = PercentDecode(text.substr(0, colon));
  std::optional<std::string> password =
      colon == std::string_view::npos ? std::string() : PercentDecode(text.substr(colon + 1));
  if (!username || !password) return Error("invalid percent-encoding in the user info");
  proxy.has_credentials = true;
  proxy.username = std::move(*username);
  proxy.password = std::move(*password);
  return Error{};
}

}  // namespace

std::string OutboundProxy::Display() const {
  return std::string(schemeName(scheme)) + "://" + JoinHostPort(host, port);
}

Result<OutboundProxy> ParseProxyUrl(std::string_view url, std::int64_t default_port) {
  OutboundProxy proxy;
  std::string_view rest = url;
  if (const std::size_t separator = rest.find("://"); separator != std::string_view::npos) {
    Result<ProxyScheme> scheme = parseScheme(rest.substr(0, separator));
    if (!scheme) return scheme.error();
    proxy.scheme = *scheme;
    rest = rest.substr(separator + 3);
  }
  // The last "@" anywhere ends the user info, so that a password holding an
  // unencoded "@", "/" or "#" is still taken whole and never shown as a host
  // or a port.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (Error err = parseUserInfo(rest.substr(0, at), proxy)) return err;
    rest = rest.substr(at + 1);
  }
  // The authority ends where a path, query or fragment begins; none of them
  // means anything for a proxy.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (Error err = parseHostAndPort(authority, default_port, proxy)) return err;
  const bool socks = proxy.scheme != ProxyScheme::kHttp;
  if (socks && (proxy.username.size() > 255 || proxy.password.size() > 255)) {
    return Error("a SOCKS5 user name or password is longer than 255 bytes");
  }
  return proxy;
}

}  // namespace brenvo::proxy
