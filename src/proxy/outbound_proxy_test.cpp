#include "proxy/outbound_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvo::proxy {
namespace {

struct UrlCase {
  std::string url;
  ProxyScheme scheme;
  std::string host;
  std::int64_t port;
  bool has_credentials;
  std::string username;
  std::string password;
  std::string display;
};

TEST(ParseProxyUrl, ReadsSchemeCredentialsHostAndPort) {
  const std::vector<UrlCase> cases = {
      {"http://127.0.0.1:3128", ProxyScheme::kHttp, "127.0.0.1", 3128, false, "", "", "http://127.0.0.1:3128"},
      {"proxy.example:8080", ProxyScheme::kHttp, "proxy.example", 8080, false, "", "", "http://proxy.example:8080"},
      {"proxy.example", ProxyScheme::kHttp, "proxy.example", 1080, false, "", "", "http://proxy.example:1080"},
      {"HTTP://Proxy:1/", ProxyScheme::kHttp, "Proxy", 1, false, "", "", "http://Proxy:1"},
      {"socks5://10.0.0.1", ProxyScheme::kSocks5, "10.0.0.1", 1080, false, "", "", "socks5://10.0.0.1:1080"},
      {"SOCKS5H://gw:9050", ProxyScheme::kSocks5h, "gw", 9050, false, "", "", "socks5h://gw:9050"},
      {"http://[::1]:3128", ProxyScheme::kHttp, "::1", 3128, false, "", "", "http://[::1]:3128"},
      {"socks5h://[fe80::1]", ProxyScheme::kSocks5h, "fe80::1", 1080, false, "", "", "socks5h://[fe80::1]:1080"},
      {"http://user:secret@proxy:3128", ProxyScheme::kHttp, "proxy", 3128, true, "user", "secret", "http://proxy:3128"},
      // Percent-encoded user info; a password may hold ":" once decoded.
      {"http://us%40er:p%3Ass%25w%20rd@proxy:3128", ProxyScheme::kHttp, "proxy", 3128, true, "us@er", "p:ss%w rd",
       "http://proxy:3128"},
      // An unencoded "@" or "/" in the password: the last "@" ends the user info.
      {"socks5://u:p@ss/w@proxy:1", ProxyScheme::kSocks5, "proxy", 1, true, "u", "p@ss/w", "socks5://proxy:1"},
      {"http://user@proxy:3128", ProxyScheme::kHttp, "proxy", 3128, true, "user", "", "http://proxy:3128"},
      {"http://:@proxy:3128", ProxyScheme::kHttp, "proxy", 3128, true, "", "", "http://proxy:3128"},
      {"http://proxy:3128/path?query#x", ProxyScheme::kHttp, "proxy", 3128, false, "", "", "http://proxy:3128"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    Result<OutboundProxy> got = ParseProxyUrl(c.url);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->has_credentials, c.has_credentials);
    EXPECT_EQ(got->username, c.username);
    EXPECT_EQ(got->password, c.password);
    EXPECT_EQ(got->Display(), c.display);
  }
}

TEST(ParseProxyUrl, DefaultPortIsTheCallersWhenGiven) {
  Result<OutboundProxy> got = ParseProxyUrl("proxy.corp", 80);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->port, 80);
}

struct RefusedCase {
  std::string url;
  std::string message;
};

// The messages never show a part of the URL that may be a password.
TEST(ParseProxyUrl, RefusesWhatItCannotUseWithoutShowingSecrets) {
  const std::vector<RefusedCase> cases = {
      {"https://proxy:443", "unsupported proxy scheme \"https\" (use http, socks5 or socks5h)"},
      {"socks4://proxy", "unsupported proxy scheme \"socks4\" (use http, socks5 or socks5h)"},
      {"ftp://user:secret@proxy", "unsupported proxy scheme \"ftp\" (use http, socks5 or socks5h)"},
      {"us:er://secret@proxy", "invalid proxy URL scheme"},
      {"http://", "missing host"},
      {"http://user:secret@", "missing host"},
      {"http://user:secret@:3128", "missing host"},
      {"http://proxy:0", "invalid port (a number from 1 to 65535)"},
      {"http://proxy:65536", "invalid port (a number from 1 to 65535)"},
      {"http://proxy:http", "invalid port (a number from 1 to 65535)"},
      {"http://proxy:", "invalid port (a number from 1 to 65535)"},
      // A forgotten "@host": the password would be taken for a port.
      {"http://user:secret", "invalid port (a number from 1 to 65535)"},
      {"http://user:s%zzecret@proxy", "invalid percent-encoding in the user info"},
      {"http://::1:3128", "an IPv6 address must be in brackets"},
      {"http://[::1", "missing \"]\" after the IPv6 address"},
      {"http://[::1]x", "unexpected text after the IPv6 address"},
      {"http://[proxy]:1", "invalid IPv6 address \"proxy\""},
      {"http://pro xy:1", "invalid host \"pro xy\""},
      {"socks5://" + std::string(256, 'u') + ":p@proxy", "a SOCKS5 user name or password is longer than 255 bytes"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.url);
    Result<OutboundProxy> got = ParseProxyUrl(c.url);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

TEST(ParseProxyUrl, LongCredentialsAreFineForHttp) {
  Result<OutboundProxy> got = ParseProxyUrl("http://" + std::string(300, 'u') + ":p@proxy");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->username.size(), 300u);
}

}  // namespace
}  // namespace brenvo::proxy
