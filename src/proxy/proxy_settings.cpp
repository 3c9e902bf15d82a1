#include "proxy/proxy_settings.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"

namespace brenvo::proxy {
namespace {

constexpr std::int64_t kWindowsDefaultProxyPort = 80;

struct Variable {
  std::string name;
  std::string value;
};

// A variable's two spellings; the lower-case one wins.
struct Names {
  const char* lower;
  const char* upper;
};

// The first of `names` that is set and not empty. When both spellings give
// the same value the message names the upper-case one: on Windows they are
// one variable, whichever way the user wrote it.
std::optional<Variable> firstSet(const GetenvFunc& getenv, std::initializer_list<Names> names) {
  for (const Names& name : names) {
    std::string value = getenv(name.lower);
    std::string upper = getenv(name.upper);
    if (!value.empty() && value != upper) return Variable{name.lower, std::move(value)};
    if (!upper.empty()) return Variable{name.upper, std::move(upper)};
  }
  return std::nullopt;
}

// The entries of a Windows proxy list: "host:port" for every protocol, or
// "http=host:port;https=host:port;socks=host:port".
struct WindowsProxyList {
  std::string every_protocol;
  std::string https;
  std::string socks;
};

WindowsProxyList parseWindowsProxyList(std::string_view list) {
  WindowsProxyList entries;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find_first_of("; \t\r\n", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const std::size_t equals = entry.find('=');
    const std::size_t scheme = entry.find("://");
    if (equals == std::string_view::npos || (scheme != std::string_view::npos && scheme < equals)) {
      if (entries.every_protocol.empty()) entries.every_protocol = std::string(entry);
      continue;
    }
    const std::string protocol = AsciiLower(entry.substr(0, equals));
    const std::string_view value = entry.substr(equals + 1);
    if (protocol == "https" && entries.https.empty()) entries.https = std::string(value);
    if (protocol == "socks" && entries.socks.empty()) entries.socks = std::string(value);
  }
  return entries;
}

std::string bypassNote(const std::optional<Variable>& no_proxy, bool system_list) {
  if (system_list && no_proxy) return ", directly to the hosts of its bypass list and " + no_proxy->name;
  if (system_list) return ", directly to the hosts of its bypass list";
  if (no_proxy) return ", directly to the hosts of " + no_proxy->name;
  return "";
}

ProxyBypass noProxyBypass(const std::optional<Variable>& no_proxy) {
  return no_proxy ? ProxyBypass::FromNoProxy(no_proxy->value) : ProxyBypass();
}

Result<ProxyChoice> fromVariable(const Variable& variable, const std::optional<Variable>& no_proxy) {
  Result<OutboundProxy> proxy = ParseProxyUrl(variable.value);
  if (!proxy) return Wrap(variable.name, proxy.error());
  auto settings = std::make_shared<ProxySettings>();
  settings->proxy = std::move(*proxy);
  settings->bypass = noProxyBypass(no_proxy);
  ProxyChoice choice;
  choice.notes.push_back(fmt::format("connecting through proxy {} ({}){}", settings->proxy.Display(), variable.name,
                                     bypassNote(no_proxy, false)));
  choice.settings = std::move(settings);
  return choice;
}

constexpr std::string_view kSystemSettings = "the Windows proxy settings";

// The system's bypass list with NO_PROXY's hosts added.
ProxyBypass systemBypass(const SystemProxyConfig& config, const std::optional<Variable>& no_proxy) {
  ProxyBypass bypass = ProxyBypass::FromWindowsList(config.bypass);
  bypass.Add(noProxyBypass(no_proxy));
  return bypass;
}

// Automatic configuration alone: asked per connection, and nothing to say at
// start (it is Windows' default, and most often finds no script).
ProxyChoice automaticOnly(const SystemProxyConfig& config, const std::optional<Variable>& no_proxy,
                          std::shared_ptr<AutomaticProxy> automatic) {
  auto settings = std::make_shared<ProxySettings>();
  settings->bypass = systemBypass(config, no_proxy);
  settings->automatic = std::move(automatic);
  ProxyChoice choice;
  choice.settings = std::move(settings);
  return choice;
}

ProxyChoice fromSystem(const Result<SystemProxyConfig>& config, const std::optional<Variable>& no_proxy,
                       const std::function<FindProxyFunc(const SystemProxyConfig&)>& find_automatic) {
  ProxyChoice choice;
  if (!config) {
    choice.notes.push_back(
        fmt::format("cannot read {}: {}; connecting directly", kSystemSettings, config.error().message()));
    return choice;
  }
  const WindowsProxyList entries = parseWindowsProxyList(config->proxy);
  const std::string& fixed = !entries.https.empty() ? entries.https : entries.every_protocol;
  std::shared_ptr<AutomaticProxy> automatic;
  if (config->auto_detect || !config->auto_config_url.empty()) {
    automatic = std::make_shared<AutomaticProxy>(find_automatic(*config));
  }
  if (fixed.empty()) {
    if (automatic) return automaticOnly(*config, no_proxy, std::move(automatic));
    if (!entries.socks.empty()) {
      // Windows' "socks=" entry means SOCKS version 4.
      choice.notes.push_back(
          fmt::format("{} name only a SOCKS version 4 proxy, which brenvo-proxy does not support; connecting directly",
                      kSystemSettings));
    }
    return choice;
  }
  Result<OutboundProxy> proxy = ParseProxyUrl(fixed, kWindowsDefaultProxyPort);
  if (!proxy) {
    choice.notes.push_back(fmt::format("{} name a proxy that cannot be used ({}); {}", kSystemSettings,
                                       proxy.error().message(),
                                       automatic ? "using automatic configuration alone" : "connecting directly"));
    if (automatic) choice.settings = automaticOnly(*config, no_proxy, std::move(automatic)).settings;
    return choice;
  }
  auto settings = std::make_shared<ProxySettings>();
  settings->proxy = std::move(*proxy);
  settings->bypass = systemBypass(*config, no_proxy);
  choice.notes.push_back(fmt::format("connecting through proxy {} ({}){}{}", settings->proxy.Display(), kSystemSettings,
                                     automatic ? " where automatic configuration names none" : "",
                                     bypassNote(no_proxy, !config->bypass.empty())));
  settings->automatic = std::move(automatic);
  choice.settings = std::move(settings);
  return choice;
}

}  // namespace

const OutboundProxy* ProxySettings::For(std::string_view hostname) const {
  return proxy.host.empty() || bypass.Matches(hostname) ? nullptr : &proxy;
}

AutomaticProxy* ProxySettings::AutomaticFor(std::string_view hostname) const {
  return !automatic || bypass.Matches(hostname) ? nullptr : automatic.get();
}

Result<ProxyChoice> ChooseProxy(const GetenvFunc& getenv, const std::function<Result<SystemProxyConfig>()>& system,
                                const std::function<FindProxyFunc(const SystemProxyConfig&)>& automatic) {
  const std::optional<Variable> no_proxy = firstSet(getenv, {{"no_proxy", "NO_PROXY"}});
  if (std::optional<Variable> variable =
          firstSet(getenv, {{"https_proxy", "HTTPS_PROXY"}, {"all_proxy", "ALL_PROXY"}})) {
    return fromVariable(*variable, no_proxy);
  }
  Result<SystemProxyConfig> config = system();
  const bool configured = !config || config->auto_detect || !config->auto_config_url.empty() || !config->proxy.empty();
  if (!configured) return ProxyChoice{};
  return fromSystem(config, no_proxy, automatic);
}

}  // namespace brenvo::proxy
