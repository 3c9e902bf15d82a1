// Windows keeps only part of its trusted roots on disk and fetches the others
// while its own chain engine builds a chain (automatic root update); enterprise
// roots and the distrust list also take effect only there. So the engine
// judges the gateway's chain in place of OpenSSL's chain building, from
// inside the handshake: a refusal still ends it with an alert.
#include "proxy/platform_verify.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
// After OpenSSL: wincrypt.h defines X509_NAME and other OpenSSL names as
// macros, which would break OpenSSL's headers read after it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <optional>
#include <vector>

#include "proxy/platform_verify_reasons_win32.h"

namespace brenvo::proxy {
namespace {

struct StoreCloser {
  void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
struct CertFreer {
  void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFreer>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

void freeRefusal(void*, void* refusal, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(refusal); }

// Where a refusal's words wait for the handshake's error report; the SSL
// frees them with itself.
int refusalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefusal);
  return index;
}

void keepRefusal(SSL* ssl, const std::string& reason) {
  auto* kept = static_cast<std::string*>(SSL_get_ex_data(ssl, refusalIndex()));
  if (kept != nullptr) {
    *kept = reason;
    return;
  }
  kept = new std::string(reason);
  if (SSL_set_ex_data(ssl, refusalIndex(), kept) != 1) delete kept;
}

std::wstring toWide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Adds `cert` to `store` in DER form; the added context, or nothing.
Cert addToStore(HCERTSTORE store, X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return nullptr;
  const CERT_CONTEXT* added = nullptr;
  ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, static_cast<DWORD>(size),
                                     CERT_STORE_ADD_ALWAYS, &added);
  OPENSSL_free(der);
  return Cert(added);
}

ChainRefusal failedCall(const char* call) {
  return {std::string(call) + " failed: " + RefusalForPolicyError(::GetLastError()).reason,
          X509_V_ERR_APPLICATION_VERIFICATION};
}

// Windows' verdict on `leaf` for server authentication as `host`, with the
// rest of what the gateway sent as the intermediates to build from.
std::optional<ChainRefusal> windowsVerdict(X509* leaf, STACK_OF(X509) * sent, const std::string& host) {
  Store intermediates(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!intermediates) return failedCall("CertOpenStore");
  Cert end_cert = addToStore(intermediates.get(), leaf);
  if (!end_cert) return ChainRefusal{"the gateway's certificate cannot be read", X509_V_ERR_UNSPECIFIED};
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    if (cert != leaf) addToStore(intermediates.get(), cert);  // one Windows cannot read simply does not help
  }

  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!::CertGetCertificateChain(nullptr, end_cert.get(), nullptr, intermediates.get(), &chain_para, 0, nullptr,
                                 &built)) {
    return failedCall("CertGetCertificateChain");
  }
  Chain chain(built);

  std::wstring server_name = toWide(host);
  HTTPSPolicyCallbackData ssl_para{};
  ssl_para.cbStruct = sizeof ssl_para;
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  ssl_para.pwszServerName = server_name.data();
  CERT_CHAIN_POLICY_PARA policy_para{};
  policy_para.cbSize = sizeof policy_para;
  policy_para.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy_para, &status)) {
    return failedCall("CertVerifyCertificateChainPolicy");
  }
  if (status.dwError != 0) return RefusalForPolicyError(status.dwError);
  // The chain's own status as well: Wine's policy lets a chain that ends
  // below any root pass, which OpenSSL and Windows refuse.
  return RefusalForTrustStatus(chain->TrustStatus.dwErrorStatus);
}

// OpenSSL's own name check on the leaf, with the host and flags that
// SSL_set1_host left in the verification parameters. Windows' policy checks
// the name too, but X509_verify_cert, which would otherwise run this, does
// not run here, and the rules for names (wildcards, IP addresses, the common
// name) stay the same as on every other platform.
std::optional<ChainRefusal> nameVerdict(X509* leaf, X509_VERIFY_PARAM* param, const std::string& host) {
  if (X509_check_host(leaf, host.c_str(), host.size(), X509_VERIFY_PARAM_get_hostflags(param), nullptr) == 1) {
    return std::nullopt;
  }
  return ChainRefusal{X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH), X509_V_ERR_HOSTNAME_MISMATCH};
}

std::optional<ChainRefusal> verdict(X509_STORE_CTX* store_ctx) {
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  // Every connection names its gateway; a context used without one must
  // not accept any certificate at all.
  if (leaf == nullptr || host == nullptr) return ChainRefusal{"no host name to verify", X509_V_ERR_UNSPECIFIED};
  if (auto refused = windowsVerdict(leaf, X509_STORE_CTX_get0_untrusted(store_ctx), host)) return refused;
  return nameVerdict(leaf, param, host);
}

// OpenSSL's cert_verify_callback: 1 accepts the chain; 0 refuses it, and the
// error left in `store_ctx` becomes the verify result and picks the alert.
int verifyWithWindows(X509_STORE_CTX* store_ctx, void*) {
  // What OpenSSL queues meanwhile must not stand before the handshake's own
  // "certificate verify failed".
  ERR_set_mark();
  std::optional<ChainRefusal> refused = verdict(store_ctx);
  ERR_pop_to_mark();
  if (!refused) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) keepRefusal(ssl, refused->reason);
  X509_STORE_CTX_set_error(store_ctx, refused->x509_error);
  return 0;
}

}  // namespace

Error TrustPlatform(SSL_CTX* ctx) {
  if (refusalIndex() < 0) return Error("cannot set up certificate verification: out of memory");
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithWindows, nullptr);
  return Error{};
}

std::string PlatformRefusal(const SSL* ssl) {
  const auto* kept = static_cast<const std::string*>(SSL_get_ex_data(ssl, refusalIndex()));
  return kept != nullptr ? *kept : std::string();
}

}  // namespace brenvo::proxy
