#include "proxy/platform_roots.h"

#include <mutex>

namespace brenvo::proxy {

Result<TrustStore> PlatformRoots() {
  static std::mutex mu;
  static TrustStore loaded;
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  Result<TrustStore> fresh = LoadPlatformRoots();
  if (fresh) loaded = *fresh;
  return fresh;
}

}  // namespace brenvo::proxy
