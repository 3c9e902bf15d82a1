#pragma once
// Which outbound proxy the daemon's connections use: read once at start from
// the environment (HTTPS_PROXY, ALL_PROXY, NO_PROXY) or, where there is one
// and no variable names a proxy, the user's system proxy configuration.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/automatic_proxy.h"
#include "proxy/outbound_proxy.h"
#include "proxy/proxy_bypass.h"

namespace brenvo::proxy {

/// The proxy for the tunnels and the hosts that bypass it.
struct ProxySettings {
  OutboundProxy proxy;  // empty host: none, only automatic configuration
  ProxyBypass bypass;
  std::shared_ptr<AutomaticProxy> automatic;  // asked first, per connection; null: none

  /// The fixed proxy for connections to `hostname`; null when they go
  /// direct (or when automatic configuration names none).
  const OutboundProxy* For(std::string_view hostname) const;

  /// The automatic configuration to ask for connections to `hostname`; null
  /// when there is none or the host bypasses proxies.
  AutomaticProxy* AutomaticFor(std::string_view hostname) const;
};

/// The user's own proxy configuration as the system keeps it (on Windows,
/// the Internet settings WinHTTP reads for the current user).
struct SystemProxyConfig {
  bool auto_detect = false;     // find a configuration script on the network
  std::string auto_config_url;  // a configuration script to run
  std::string proxy;            // "host:port" or "http=host:port;https=host:port;socks=host:port"
  std::string bypass;           // "<local>;*.example.com"
};

/// The user's proxy configuration; empty where the system keeps none (every
/// platform but Windows). The error says what could not be read.
Result<SystemProxyConfig> ReadSystemProxyConfig();

/// How the system answers for the automatic part of `config` (on Windows,
/// WinHTTP: WPAD detection by DHCP and DNS, and the configuration script,
/// with no automatic logon). A script that is found nowhere, answers DIRECT
/// or fails to run means a direct connection and no failure; a named script
/// that cannot be downloaded means a direct connection with its cause.
FindProxyFunc SystemAutomaticProxy(const SystemProxyConfig& config);

/// What the daemon will use, and the lines that tell the user at start.
struct ProxyChoice {
  std::shared_ptr<const ProxySettings> settings;  // null: every connection goes direct
  std::vector<std::string> notes;                 // whole lines, without a line feed, never with a password
};

/// The value of an environment variable; empty when it is unset.
using GetenvFunc = std::function<std::string(const char* name)>;

/// Reads https_proxy, HTTPS_PROXY, all_proxy and ALL_PROXY in that order:
/// the first that is set and not empty names the proxy (a lower-case name
/// wins over its upper-case twin; messages name the upper-case one when both
/// hold the same value, as on Windows, where they are one variable).
/// no_proxy or else NO_PROXY lists the hosts that bypass it. When no variable names a proxy, `system` is asked: its
/// fixed proxy (for https, else for every protocol) and bypass list are
/// used, NO_PROXY added. Automatic configuration (detection or a script) is
/// asked per connection through `automatic`, silently: its fixed proxy, if
/// any, serves where it names none. A SOCKS-only entry or a configuration
/// that cannot be read gives a note and direct connections.
/// Fails, naming the variable, when its URL is invalid or has a scheme other
/// than http, socks5 and socks5h.
Result<ProxyChoice> ChooseProxy(
    const GetenvFunc& getenv, const std::function<Result<SystemProxyConfig>()>& system = ReadSystemProxyConfig,
    const std::function<FindProxyFunc(const SystemProxyConfig&)>& automatic = SystemAutomaticProxy);

}  // namespace brenvo::proxy
