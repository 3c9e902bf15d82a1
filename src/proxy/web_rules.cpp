#include "proxy/web_rules.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "proxy/kept_refusal.h"

namespace brenvo::proxy {
namespace {

constexpr int kLeastRsaBits = 2048;
// The curves the web's certificate authorities may use, by OpenSSL's names
// for them.
constexpr std::array<std::string_view, 3> kWebCurves = {"prime256v1", "secp384r1", "secp521r1"};

struct NamesFreer {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct ConstraintsFreer {
  void operator()(NAME_CONSTRAINTS* constraints) const { NAME_CONSTRAINTS_free(constraints); }
};
using Names = std::unique_ptr<GENERAL_NAMES, NamesFreer>;
using Constraints = std::unique_ptr<NAME_CONSTRAINTS, ConstraintsFreer>;

// "the gateway's certificate" for the leaf, which the daemon's line is about;
// the others are only where it comes from.
std::string whose(int depth) { return depth == 0 ? "the gateway's certificate" : "a certificate in the chain"; }

bool isIpLiteral(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view textOf(const ASN1_IA5STRING* text) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
          static_cast<std::size_t>(ASN1_STRING_length(text))};
}

// The DNS names of `cert`'s subjectAltName.
std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> found;
  Names names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    found.emplace_back(textOf(name->d.dNSName));
  }
  return found;
}

// Whether `names` reach `host` through a whole-label wildcard and not by
// naming it.
bool reachedByWildcard(const std::vector<std::string>& names, const std::string& host) {
  const std::size_t first_dot = host.find('.');
  if (first_dot == std::string::npos) return false;
  const std::string_view parent = std::string_view(host).substr(first_dot + 1);
  bool wildcard = false;
  for (const std::string& name : names) {
    if (sameName(name, host)) return false;
    if (name.size() > 2 && name.compare(0, 2, "*.") == 0 && sameName(std::string_view(name).substr(2), parent)) {
      wildcard = true;
    }
  }
  return wildcard;
}

std::optional<ChainRefusal> emptyIssuer(X509* leaf) {
  if (X509_NAME_entry_count(X509_get_issuer_name(leaf)) > 0) return std::nullopt;
  return ChainRefusal{"the gateway's certificate has an empty issuer name", X509_V_ERR_ISSUER_NAME_EMPTY};
}

std::optional<ChainRefusal> versionOne(X509* leaf) {
  if (X509_get_version(leaf) != X509_VERSION_1) return std::nullopt;
  return ChainRefusal{"the gateway's certificate is a version 1 certificate", X509_V_ERR_APPLICATION_VERIFICATION};
}

std::optional<ChainRefusal> authority(X509* leaf) {
  const std::uint32_t flags = X509_get_extension_flags(leaf);
  const bool signs_certificates = (flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(leaf) & KU_KEY_CERT_SIGN) != 0;
  if ((flags & EXFLAG_CA) == 0 && !signs_certificates) return std::nullopt;
  return ChainRefusal{"the gateway's certificate is a CA certificate", X509_V_ERR_INVALID_NON_CA};
}

// A certificate without a DNS name in subjectAltName whose common name
// matches: a browser no longer reads the common name.
std::optional<ChainRefusal> commonNameOnly(X509* leaf, const std::string& host) {
  if (host.empty() || isIpLiteral(host) || !dnsNames(leaf).empty()) return std::nullopt;
  if (X509_check_host(leaf, host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
    return std::nullopt;
  }
  return ChainRefusal{"the gateway's certificate names its host only in the common name", X509_V_ERR_HOSTNAME_MISMATCH};
}

std::optional<ChainRefusal> serverPurpose(X509* leaf) {
  if (X509_check_purpose(leaf, X509_PURPOSE_SSL_SERVER, 0) == 1) return std::nullopt;
  return ChainRefusal{"the gateway's certificate is not valid for server authentication", X509_V_ERR_INVALID_PURPOSE};
}

// OpenSSL's name for the curve of an EC key, empty for explicit parameters.
std::string curveOf(const EVP_PKEY* key) {
  char name[64];
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) return {};
  return std::string(name, length);
}

// The name people know a curve by: "P-224" rather than "secp224r1".
std::string curveWords(const std::string& curve) {
  if (curve.empty()) return "explicit curve parameters";
  const char* nist = EC_curve_nid2nist(OBJ_sn2nid(curve.c_str()));
  return "curve " + std::string(nist != nullptr ? nist : curve.c_str());
}

std::optional<ChainRefusal> weakKey(X509* cert, int depth) {
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return ChainRefusal{whose(depth) + " has a key that cannot be read", X509_V_ERR_UNSPECIFIED};
  const int type = EVP_PKEY_get_base_id(key);
  if (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits >= kLeastRsaBits) return std::nullopt;
    return ChainRefusal{whose(depth) + " has a " + std::to_string(bits) + "-bit RSA key",
                        depth == 0 ? X509_V_ERR_EE_KEY_TOO_SMALL : X509_V_ERR_CA_KEY_TOO_SMALL};
  }
  if (type == EVP_PKEY_EC) {
    const std::string curve = curveOf(key);
    if (std::find(kWebCurves.begin(), kWebCurves.end(), curve) != kWebCurves.end()) return std::nullopt;
    return ChainRefusal{whose(depth) + " has an EC key on " + curveWords(curve), X509_V_ERR_SUITE_B_INVALID_CURVE};
  }
  return std::nullopt;
}

std::optional<ChainRefusal> weakKeys(const STACK_OF(X509) * chain) {
  for (int depth = 0; depth < sk_X509_num(chain); ++depth) {
    if (auto refused = weakKey(sk_X509_value(chain, depth), depth)) return refused;
  }
  return std::nullopt;
}

// Whether `host` is within the DNS subtree `base`: the base itself, or the
// base with labels added on the left. A base that starts with a dot holds
// only names below it; an empty one holds every name.
bool withinSubtree(std::string_view host, std::string_view base) {
  if (base.empty()) return true;
  if (host.size() < base.size()) return false;
  const std::string_view tail = host.substr(host.size() - base.size());
  if (!sameName(tail, base)) return false;
  return host.size() == base.size() || base.front() == '.' || host[host.size() - base.size() - 1] == '.';
}

bool hasDnsSubtree(const STACK_OF(GENERAL_SUBTREE) * subtrees) {
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(subtrees); ++i) {
    if (sk_GENERAL_SUBTREE_value(subtrees, i)->base->type == GEN_DNS) return true;
  }
  return false;
}

bool inSomeDnsSubtree(const STACK_OF(GENERAL_SUBTREE) * subtrees, const std::string& host) {
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(subtrees); ++i) {
    const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(subtrees, i)->base;
    if (base->type == GEN_DNS && withinSubtree(host, textOf(base->d.dNSName))) return true;
  }
  return false;
}

// X509_V_OK when `host`, as a DNS name, is within `constraints`: in no
// excluded subtree, and in a permitted one when any DNS subtree is permitted.
int hostVerdict(const NAME_CONSTRAINTS* constraints, const std::string& host) {
  if (inSomeDnsSubtree(constraints->excludedSubtrees, host)) return X509_V_ERR_EXCLUDED_VIOLATION;
  if (hasDnsSubtree(constraints->permittedSubtrees) && !inSomeDnsSubtree(constraints->permittedSubtrees, host)) {
    return X509_V_ERR_PERMITTED_VIOLATION;
  }
  return X509_V_OK;
}

std::optional<ChainRefusal> outsideConstraints(int code) {
  return ChainRefusal{"the gateway's certificate is outside its issuer's name constraints", code};
}

std::optional<ChainRefusal> hostOutside(NAME_CONSTRAINTS* constraints, X509* leaf, const std::string& host) {
  if (host.empty() || isIpLiteral(host)) return std::nullopt;
  const int verdict = hostVerdict(constraints, host);
  if (verdict == X509_V_OK) return std::nullopt;
  if (verdict == X509_V_ERR_EXCLUDED_VIOLATION && reachedByWildcard(dnsNames(leaf), host)) {
    return ChainRefusal{"the gateway's certificate's wildcard reaches a name excluded by its issuer", verdict};
  }
  return outsideConstraints(verdict);
}

// Every CA's constraints bind the certificates below it, the anchor's too.
std::optional<ChainRefusal> nameConstraints(const STACK_OF(X509) * chain, X509* leaf, const std::string& host) {
  for (int depth = 1; depth < sk_X509_num(chain); ++depth) {
    Constraints constraints(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(sk_X509_value(chain, depth), NID_name_constraints, nullptr, nullptr)));
    if (!constraints) continue;
    if (int verdict = NAME_CONSTRAINTS_check(leaf, constraints.get()); verdict != X509_V_OK) {
      return outsideConstraints(verdict);
    }
    if (auto refused = hostOutside(constraints.get(), leaf, host)) return refused;
  }
  return std::nullopt;
}

// Fills every certificate's cache of its extensions, which the rules read;
// false when one has an extension that cannot be read.
bool extensionsReadable(const STACK_OF(X509) * chain) {
  for (int depth = 0; depth < sk_X509_num(chain); ++depth) {
    X509* cert = sk_X509_value(chain, depth);
    if (X509_check_purpose(cert, -1, 0) != 1 || (X509_get_extension_flags(cert) & EXFLAG_INVALID) != 0) return false;
  }
  return true;
}

// OpenSSL's refusals that one of the rules words as well.
bool wordedByTheRules(int x509_error) {
  switch (x509_error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION: return true;
    default: return false;
  }
}

std::string hostOf(X509_STORE_CTX* store_ctx) {
  const char* host = X509_VERIFY_PARAM_get0_host(X509_STORE_CTX_get0_param(store_ctx), 0);
  return host != nullptr ? host : "";
}

}  // namespace

std::optional<ChainRefusal> JudgeByWebRules(const STACK_OF(X509) * chain, const std::string& host) {
  if (chain == nullptr || sk_X509_num(chain) == 0) {
    return ChainRefusal{"the gateway sent no certificate", X509_V_ERR_UNSPECIFIED};
  }
  if (!extensionsReadable(chain)) {
    return ChainRefusal{"a certificate in the chain has an extension that cannot be read",
                        X509_V_ERR_INVALID_EXTENSION};
  }
  X509* leaf = sk_X509_value(chain, 0);
  if (auto refused = emptyIssuer(leaf)) return refused;
  if (auto refused = versionOne(leaf)) return refused;
  if (auto refused = authority(leaf)) return refused;
  if (auto refused = commonNameOnly(leaf, host)) return refused;
  if (auto refused = serverPurpose(leaf)) return refused;
  if (auto refused = weakKeys(chain)) return refused;
  return nameConstraints(chain, leaf, host);
}

int VerifyByWebRules(int preverify_ok, X509_STORE_CTX* store_ctx) {
  // OpenSSL calls once for each certificate from the anchor down, the
  // leaf's call last: the chain is complete and checked by then.
  if (preverify_ok == 1 && X509_STORE_CTX_get_error_depth(store_ctx) != 0) return 1;
  if (preverify_ok != 1 && !wordedByTheRules(X509_STORE_CTX_get_error(store_ctx))) return 0;
  // What OpenSSL queues meanwhile must not stand before the handshake's own
  // "certificate verify failed".
  ERR_set_mark();
  std::optional<ChainRefusal> refused = JudgeByWebRules(X509_STORE_CTX_get0_chain(store_ctx), hostOf(store_ctx));
  ERR_pop_to_mark();
  if (refused) return RefuseChain(store_ctx, *refused);
  return preverify_ok == 1 ? 1 : 0;
}

}  // namespace brenvo::proxy
