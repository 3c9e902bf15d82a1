// Windows keeps only part of its trusted roots on disk and fetches the others
// while its own chain engine builds a chain (automatic root update); enterprise
// roots and the distrust list also take effect only there. So the engine
// judges the gateway's chain in place of OpenSSL's chain building. It may
// wait on the network, so it runs on a verification thread while the
// handshake pauses; a refusal still ends the handshake with an alert.
#include "proxy/platform_verify.h"
// Before windows.h: Asio's Winsock headers must come first.
#include "proxy/deferred_verify.h"
#include "proxy/kept_refusal.h"
#include "proxy/web_rules.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
// After OpenSSL: wincrypt.h defines X509_NAME and other OpenSSL names as
// macros, which would break OpenSSL's headers read after it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// The chain parameters' URL retrieval limit is one of its "extra" fields.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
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

// Windows may fetch a missing issuer or root while it builds the chain, each
// URL for at most this long, so that the whole judgement ends well inside
// the handshake limit even when the address never answers.
constexpr DWORD kUrlRetrievalLimitMs = 4000;

// The chain Windows builds for the leaf, for server authentication, with the
// rest of what the gateway sent as the intermediates to build from; or why
// none could be built.
struct BuiltChain {
  Chain chain;
  std::optional<ChainRefusal> failure;
};

BuiltChain buildChain(const PeerChain& peer) {
  Store intermediates(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!intermediates) return {nullptr, failedCall("CertOpenStore")};
  X509* leaf = peer.leaf.get();
  Cert end_cert = addToStore(intermediates.get(), leaf);
  if (!end_cert) return {nullptr, ChainRefusal{"the gateway's certificate cannot be read", X509_V_ERR_UNSPECIFIED}};
  for (int i = 0; i < sk_X509_num(peer.sent.get()); ++i) {
    X509* cert = sk_X509_value(peer.sent.get(), i);
    if (X509_cmp(cert, leaf) != 0)
      addToStore(intermediates.get(), cert);  // one Windows cannot read simply does not help
  }

  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  chain_para.dwUrlRetrievalTimeout = kUrlRetrievalLimitMs;
  // No revocation checking: the flags ask for none, as on every platform.
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!::CertGetCertificateChain(nullptr, end_cert.get(), nullptr, intermediates.get(), &chain_para, 0, nullptr,
                                 &built)) {
    return {nullptr, failedCall("CertGetCertificateChain")};
  }
  return {Chain(built), std::nullopt};
}

// Windows' verdict on a built chain for reaching `host`.
std::optional<ChainRefusal> windowsVerdict(const CERT_CHAIN_CONTEXT* chain, const std::string& host) {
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
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy_para, &status)) {
    return failedCall("CertVerifyCertificateChainPolicy");
  }
  if (status.dwError != 0) return RefusalForPolicyError(status.dwError);
  // The chain's own status as well: Wine's policy lets a chain that ends
  // below any root pass, which OpenSSL and Windows refuse.
  return RefusalForTrustStatus(chain->TrustStatus.dwErrorStatus);
}

// The certificates of the chain Windows built, leaf first, as OpenSSL reads
// them; those it cannot read are left out.
std::shared_ptr<STACK_OF(X509)> asOpenSsl(const CERT_CHAIN_CONTEXT* chain) {
  std::shared_ptr<STACK_OF(X509)> certs(sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  if (!certs || chain->cChain == 0) return certs;
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  for (DWORD i = 0; i < simple->cElement; ++i) {
    const CERT_CONTEXT* cert = simple->rgpElement[i]->pCertContext;
    const unsigned char* der = cert->pbCertEncoded;
    X509* read = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (read != nullptr && sk_X509_push(certs.get(), read) == 0) X509_free(read);
  }
  return certs;
}

// OpenSSL's own name check on the leaf, with the host and flags that
// SSL_set1_host left in the verification parameters. Windows' policy checks
// the name too, but X509_verify_cert, which would otherwise run this, does
// not run here, and the rules for names (wildcards, IP addresses, the common
// name) stay the same as on every other platform.
std::optional<ChainRefusal> nameVerdict(const PeerChain& peer) {
  if (X509_check_host(peer.leaf.get(), peer.host.c_str(), peer.host.size(), peer.host_flags, nullptr) == 1) {
    return std::nullopt;
  }
  return ChainRefusal{X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH), X509_V_ERR_HOSTNAME_MISMATCH};
}

// The whole judgement, on a verification thread. The web's rules judge the
// chain Windows built before Windows' own verdict is read: what they refuse
// (a name only in the common name, a leaf that is a CA, a weak key, a name
// past a constraint) is then refused in the same words as on every other
// platform, whatever this Windows version's policy makes of it.
std::optional<ChainRefusal> judge(const PeerChain& peer) {
  BuiltChain built = buildChain(peer);
  if (built.failure) return built.failure;
  if (auto refused = JudgeByWebRules(asOpenSsl(built.chain.get()).get(), peer.host)) return refused;
  if (auto refused = windowsVerdict(built.chain.get(), peer.host)) return refused;
  return nameVerdict(peer);
}

}  // namespace

Error TrustPlatform(SSL_CTX* ctx) { return VerifyOffTheWorker(ctx, judge); }

std::string PlatformRefusal(const SSL* ssl) { return KeptRefusal(ssl); }

}  // namespace brenvo::proxy
