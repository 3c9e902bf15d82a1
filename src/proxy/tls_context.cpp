#include "proxy/tls_context.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>

#include "proxy/kept_refusal.h"
#include "proxy/platform_verify.h"
#include "proxy/web_rules.h"

namespace brenvo::proxy {
namespace {

Error openSslError(const std::string& context) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Error(context + ": " + (reason != nullptr ? reason : "unknown TLS error"));
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> NewClientContext(const TrustStore& roots) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return openSslError("cannot create the TLS settings");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return openSslError("cannot set the lowest TLS version");
  }
  if (!CanKeepRefusals()) return Error("cannot set up certificate verification: out of memory");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, VerifyByWebRules);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  // Names count only in subjectAltName, and a wildcard stands for one whole
  // label, as in a browser; every connection's SSL_set1_host keeps these.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // Any trusted certificate is an anchor, an intermediate included: trusting
  // it is the user's decision, not the root above it.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (roots) {
    // set1 takes its own reference: the store is shared, never copied.
    SSL_CTX_set1_cert_store(ctx.get(), roots.get());
  } else if (Error failed = TrustPlatform(ctx.get())) {
    return failed;
  }
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // An idle connection gives its record buffers back: thousands of open
  // tunnels would otherwise hold tens of KiB each.
  SSL_CTX_set_mode(ctx.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A renegotiation would make the writer wait for the reader's bytes; no
  // gateway needs one.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

}  // namespace brenvo::proxy
