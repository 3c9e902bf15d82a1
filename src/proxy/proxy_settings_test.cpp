#include "proxy/proxy_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace brenvo::proxy {
namespace {

using Env = std::map<std::string, std::string>;

const std::string kChallenge = "abcdefghijklmnopqrstuvwx.tcp.brenvo.io";

GetenvFunc from(const Env& env) {
  return [env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

Result<SystemProxyConfig> noSystemProxy() { return SystemProxyConfig{}; }

std::function<Result<SystemProxyConfig>()> systemProxy(SystemProxyConfig config) {
  return [config] { return Result<SystemProxyConfig>(config); };
}

// The proxy a challenge connection uses, "direct" when none; "automatic, else
// <route>" when automatic configuration is asked first.
std::string routeOf(const ProxyChoice& choice, const std::string& host = kChallenge) {
  if (!choice.settings) return "direct";
  const OutboundProxy* proxy = choice.settings->For(host);
  const std::string fixed = proxy ? proxy->Display() : "direct";
  return choice.settings->AutomaticFor(host) != nullptr ? "automatic, else " + fixed : fixed;
}

struct EnvCase {
  std::string name;
  Env env;
  std::string route;
  std::vector<std::string> notes;
};

TEST(ChooseProxy, TheEnvironmentAsCurlReadsIt) {
  const std::vector<EnvCase> cases = {
      {"nothing set", {}, "direct", {}},
      {"empty is unset", {{"HTTPS_PROXY", ""}, {"https_proxy", ""}}, "direct", {}},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://127.0.0.1:3128"}},
       "http://127.0.0.1:3128",
       {"connecting through proxy http://127.0.0.1:3128 (HTTPS_PROXY)"}},
      {"lower case wins",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "socks5h://lower:2"}},
       "socks5h://lower:2",
       {"connecting through proxy socks5h://lower:2 (https_proxy)"}},
      {"the same value in both is named in upper case, as Windows has one variable",
       {{"HTTPS_PROXY", "http://p:1"}, {"https_proxy", "http://p:1"}},
       "http://p:1",
       {"connecting through proxy http://p:1 (HTTPS_PROXY)"}},
      {"an empty lower case leaves the upper case",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", ""}},
       "http://upper:1",
       {"connecting through proxy http://upper:1 (HTTPS_PROXY)"}},
      {"HTTPS_PROXY before ALL_PROXY",
       {{"ALL_PROXY", "socks5://all:1"}, {"HTTPS_PROXY", "http://https:2"}},
       "http://https:2",
       {"connecting through proxy http://https:2 (HTTPS_PROXY)"}},
      {"ALL_PROXY alone",
       {{"ALL_PROXY", "socks5://all:1"}},
       "socks5://all:1",
       {"connecting through proxy socks5://all:1 (ALL_PROXY)"}},
      {"all_proxy over ALL_PROXY",
       {{"ALL_PROXY", "socks5://upper:1"}, {"all_proxy", "socks5://lower:1"}},
       "socks5://lower:1",
       {"connecting through proxy socks5://lower:1 (all_proxy)"}},
      {"HTTP_PROXY is for plain http", {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:1"}}, "direct", {}},
      {"the user info never shows",
       {{"HTTPS_PROXY", "http://user:secret@p:3128"}},
       "http://p:3128",
       {"connecting through proxy http://p:3128 (HTTPS_PROXY)"}},
      {"NO_PROXY matches",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "brenvo.io"}},
       "direct",
       {"connecting through proxy http://p:1 (HTTPS_PROXY), directly to the hosts of NO_PROXY"}},
      {"NO_PROXY does not match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://p:1",
       {"connecting through proxy http://p:1 (HTTPS_PROXY), directly to the hosts of NO_PROXY"}},
      {"no_proxy over NO_PROXY",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "brenvo.io"}, {"no_proxy", "x.org"}},
       "http://p:1",
       {"connecting through proxy http://p:1 (HTTPS_PROXY), directly to the hosts of no_proxy"}},
      {"NO_PROXY alone changes nothing", {{"NO_PROXY", "*"}}, "direct", {}},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProxyChoice> choice = ChooseProxy(from(c.env), noSystemProxy);
    ASSERT_TRUE(choice.ok()) << choice.error().message();
    EXPECT_EQ(routeOf(*choice), c.route);
    EXPECT_EQ(choice->notes, c.notes);
  }
}

TEST(ChooseProxy, AnUnusableVariableStopsTheStartNamingTheVariable) {
  const std::vector<std::pair<Env, std::string>> cases = {
      {{{"HTTPS_PROXY", "https://p:443"}},
       "HTTPS_PROXY: unsupported proxy scheme \"https\" (use http, socks5 or socks5h)"},
      {{{"all_proxy", "socks4://user:secret@p"}},
       "all_proxy: unsupported proxy scheme \"socks4\" (use http, socks5 or socks5h)"},
      {{{"https_proxy", "http://user:secret"}}, "https_proxy: invalid port (a number from 1 to 65535)"},
  };
  for (const auto& [env, message] : cases) {
    SCOPED_TRACE(message);
    Result<ProxyChoice> choice = ChooseProxy(from(env), noSystemProxy);
    ASSERT_FALSE(choice.ok());
    EXPECT_EQ(choice.error().message(), message);
  }
}

struct SystemCase {
  std::string name;
  Env env;
  SystemProxyConfig config;
  std::string route;
  std::vector<std::string> notes;
};

TEST(ChooseProxy, TheSystemSettingsWhenNoVariableNamesAProxy) {
  const std::vector<SystemCase> cases = {
      {"one proxy for everything",
       {},
       {false, "", "10.0.0.1:8080", ""},
       "http://10.0.0.1:8080",
       {"connecting through proxy http://10.0.0.1:8080 (the Windows proxy settings)"}},
      {"no port means 80",
       {},
       {false, "", "proxy.corp", ""},
       "http://proxy.corp:80",
       {"connecting through proxy http://proxy.corp:80 (the Windows proxy settings)"}},
      {"the https entry",
       {},
       {false, "", "http=h:1;https=s:2;socks=k:3", ""},
       "http://s:2",
       {"connecting through proxy http://s:2 (the Windows proxy settings)"}},
      {"an http entry alone is not for TLS", {}, {false, "", "http=h:1", ""}, "direct", {}},
      {"a socks entry alone",
       {},
       {false, "", "socks=k:3", ""},
       "direct",
       {"the Windows proxy settings name only a SOCKS version 4 proxy, which brenvo-proxy does not support; "
        "connecting directly"}},
      {"the bypass list",
       {},
       {false, "", "p:1", "<local>;*.brenvo.io"},
       "direct",
       {"connecting through proxy http://p:1 (the Windows proxy settings), directly to the hosts of its bypass list"}},
      {"NO_PROXY adds to the bypass list",
       {{"NO_PROXY", "brenvo.io"}},
       {false, "", "p:1", "<local>"},
       "direct",
       {"connecting through proxy http://p:1 (the Windows proxy settings), directly to the hosts of its bypass list "
        "and NO_PROXY"}},
      // Automatic configuration is asked per connection, silently.
      {"a configuration script", {}, {false, "http://wpad/proxy.pac", "", ""}, "automatic, else direct", {}},
      {"auto-detection", {}, {true, "", "", ""}, "automatic, else direct", {}},
      {"auto-detection and a fixed proxy",
       {},
       {true, "", "p:1", ""},
       "automatic, else http://p:1",
       {"connecting through proxy http://p:1 (the Windows proxy settings) where automatic configuration names none"}},
      {"auto-detection for a host of the bypass list", {}, {true, "", "", "*.brenvo.io"}, "direct", {}},
      {"auto-detection and an unusable entry",
       {},
       {true, "", "https=ftp://p:1", ""},
       "automatic, else direct",
       {"the Windows proxy settings name a proxy that cannot be used (unsupported proxy scheme \"ftp\" (use http, "
        "socks5 or socks5h)); using automatic configuration alone"}},
      {"an unusable entry",
       {},
       {false, "", "https=ftp://p:1", ""},
       "direct",
       {"the Windows proxy settings name a proxy that cannot be used (unsupported proxy scheme \"ftp\" (use http, "
        "socks5 or socks5h)); connecting directly"}},
      {"a variable wins",
       {{"ALL_PROXY", "socks5h://s:1"}},
       {true, "", "p:1", ""},
       "socks5h://s:1",
       {"connecting through proxy socks5h://s:1 (ALL_PROXY)"}},
  };
  for (const SystemCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProxyChoice> choice = ChooseProxy(from(c.env), systemProxy(c.config));
    ASSERT_TRUE(choice.ok()) << choice.error().message();
    EXPECT_EQ(routeOf(*choice), c.route);
    EXPECT_EQ(choice->notes, c.notes);
  }
}

TEST(ChooseProxy, UnreadableSystemSettingsMeanDirectWithANote) {
  Result<ProxyChoice> choice = ChooseProxy(from({}), [] { return Result<SystemProxyConfig>(Error("access denied")); });
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(routeOf(*choice), "direct");
  EXPECT_EQ(choice->notes,
            std::vector<std::string>{"cannot read the Windows proxy settings: access denied; connecting directly"});
}

}  // namespace
}  // namespace brenvo::proxy
