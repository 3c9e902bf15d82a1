#pragma once
// An outbound proxy named by a URL ("http://user:secret@proxy:3128",
// "socks5h://proxy"): how to reach it, how to ask it, and how to name it in
// a message without its credentials.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenvo::proxy {

/// How the proxy is asked for a connection.
enum class ProxyScheme {
  kHttp,     // HTTP/1.1 CONNECT host:port
  kSocks5,   // SOCKS5 with an address this process resolved
  kSocks5h,  // SOCKS5 with the name, which the proxy resolves
};

/// The port a proxy URL without one means, whatever its scheme.
inline constexpr std::int64_t kDefaultProxyPort = 1080;

struct OutboundProxy {
  ProxyScheme scheme = ProxyScheme::kHttp;
  std::string host;  // a name or an address, without brackets
  std::int64_t port = kDefaultProxyPort;
  bool has_credentials = false;  // the URL had user info, even an empty one
  std::string username;          // percent-decoded
  std::string password;          // percent-decoded; never part of any message

  /// "http://127.0.0.1:3128": scheme, host and port, never the user info.
  std::string Display() const;
};

/// Parses a proxy URL: "[scheme://][user[:password]@]host[:port][/...]".
/// No scheme means http; the schemes are http, socks5 and socks5h, in any
/// case; a missing port is kDefaultProxyPort; an IPv6 host is in brackets;
/// a path is ignored. The user info ends at the last "@"; the user name and
/// password are percent-decoded. A failure never repeats the URL or any part
/// of it that may be a password: "unsupported proxy scheme \"ftp\" (use
/// http, socks5 or socks5h)", "invalid port (a number from 1 to 65535)",
/// "missing host", "invalid percent-encoding in the user info".
Result<OutboundProxy> ParseProxyUrl(std::string_view url, std::int64_t default_port = kDefaultProxyPort);

}  // namespace brenvo::proxy
