#include <openssl/err.h>

#include "proxy/platform_roots.h"

namespace brenvo::proxy {

Result<TrustStore> LoadPlatformRoots() {
  ERR_clear_error();
  TrustStore store(X509_STORE_new(), X509_STORE_free);
  if (store && X509_STORE_set_default_paths(store.get()) == 1) return store;
  const char* reason = ERR_reason_error_string(ERR_get_error());
  ERR_clear_error();
  return Error(std::string("cannot load the platform's trusted certificates: ") +
               (reason != nullptr ? reason : "unknown TLS error"));
}

}  // namespace brenvo::proxy
