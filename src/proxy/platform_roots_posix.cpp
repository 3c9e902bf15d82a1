#include <openssl/err.h>

#include "proxy/platform_roots.h"

namespace brenvo::proxy {

Error LoadPlatformRoots(SSL_CTX* ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return Error{};
  const char* reason = ERR_reason_error_string(ERR_get_error());
  ERR_clear_error();
  return Error(std::string("cannot load the platform's trusted certificates: ") +
               (reason != nullptr ? reason : "unknown TLS error"));
}

}  // namespace brenvo::proxy
