// Outside Windows the environment is the only place a user sets a proxy.
#include "proxy/proxy_settings.h"

namespace brenvo::proxy {

Result<SystemProxyConfig> ReadSystemProxyConfig() { return SystemProxyConfig{}; }

}  // namespace brenvo::proxy
