// POSIX systems keep every trusted root on disk, so OpenSSL's own chain
// building over the loaded roots is the platform's verdict.
#include "proxy/kept_refusal.h"
#include "proxy/platform_roots.h"
#include "proxy/platform_verify.h"

namespace brenvo::proxy {

Error TrustPlatform(SSL_CTX* ctx) {
  Result<TrustStore> roots = PlatformRoots();
  if (!roots) return roots.error();
  // set1 takes its own reference: the store is shared, never copied.
  SSL_CTX_set1_cert_store(ctx, roots->get());
  return Error{};
}

// Only the web's rules have words of their own here; OpenSSL's refusals are
// told by the verify result.
std::string PlatformRefusal(const SSL* ssl) { return KeptRefusal(ssl); }

}  // namespace brenvo::proxy
