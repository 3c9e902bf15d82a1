// Outside Windows the environment is the only place a user sets a proxy.
#include "proxy/proxy_settings.h"

namespace brenvo::proxy {

Result<SystemProxyConfig> ReadSystemProxyConfig() { return SystemProxyConfig{}; }

// Never asked: the configuration above never asks for automatic proxies.
FindProxyFunc SystemAutomaticProxy(const SystemProxyConfig&) {
  return [](const std::string&) { return AutomaticAnswer{}; };
}

}  // namespace brenvo::proxy
