/*
 * Checks JudgeByWebRules against real certificates made on the spot by a test CA, without a
 * handshake or an X509_STORE_CTX. Each row of the table in cases() pairs a served chain with the
 * words and X509 code expected of the refusal; chainOf turns the row's PEM text into the stack
 * that the judge takes, leaf at depth 0 and anchor last. Rows share one root unless they bring
 * their own anchor, so a row differs from its neighbours mainly in the certificate property it is
 * about. A separate test covers the stack that holds nothing.
 */
#include "proxy/web_rules.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/hostname.h"
#include "test_ca.h"

namespace brenvo::proxy {
namespace {

using testsupport::CaOptions;
using testsupport::CertifiedKey;
using testsupport::CertOptions;
using testsupport::KeyKind;
using testsupport::TestCA;

const std::string kSuffix(TCPSuffix);
// One label of 24 letters in front of the suffix, so that kWildcard, whose star stands for a
// single label, reaches it.
const std::string kHost = "abcdefghijklmnopqrstuvwx." + kSuffix;
const std::string kWildcard = "*." + kSuffix;

// Built on first use and kept for the whole run. The leaves and the default anchor_pem must come
// from the same object, or the chain would end in a root that did not sign it.
const TestCA& root() {
  static const TestCA ca;
  return ca;
}

struct ChainFreer {
  // Frees the certificates along with the stack: sk_X509_push hands each one over without taking a
  // reference of its own.
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
using Chain = std::unique_ptr<STACK_OF(X509), ChainFreer>;

/// The chain a verifier builds for `served`: what the gateway sends, leaf
/// first, then the anchor.
Chain chainOf(const CertifiedKey& served, const std::string& anchor_pem) {
  Chain chain(sk_X509_new_null());
  const std::string pem = served.cert_pem + anchor_pem;
  // The BIO reads `pem` in place and does not copy it, so the string has to outlive the BIO. The
  // loop ends when no further certificate can be read; intermediates need no step of their own
  // because cert_pem already holds them after the leaf.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), cert);
  BIO_free(bio);
  return chain;
}

// Rows fill this by position, so one that sets a late field must spell out those before it: the IP
// literal row repeats X509_V_OK to get to `host`, and the weak root's row repeats kHost to get to
// `anchor_pem`.
struct Case {
  std::string name;
  CertifiedKey served;  // the leaf and the intermediates above it
  std::string reason;   // empty: the chain passes
  int code = X509_V_OK;
  std::string host = kHost;
  std::string anchor_pem = root().CertPem();
};

std::vector<Case> cases() {
  const std::string in_the_chain = "a certificate in the chain";
  const std::string the_gateways = "the gateway's certificate";
  // Serves as its own anchor, so it stands at depth 1 of its chain and is refused with the CA
  // code, not the leaf's.
  const TestCA weak_root(KeyKind::kRsa1024);
  auto constrained = [](const std::string& constraints) {
    return root().NewIntermediate(CaOptions{.name_constraints = constraints});
  };
  // Two rows issue from this intermediate. A leaf naming kHost already fails
  // NAME_CONSTRAINTS_check; the wildcard leaf passes that check, and only the later look at the
  // host itself finds the exclusion.
  auto excluding_host = constrained("excluded;DNS:" + kHost);
  // The passing rows come first. A permitted base with a leading dot holds only names below it,
  // which kHost is. Among the refusals, P-224 is worded by its NIST name, while secp256k1 has none
  // and keeps OpenSSL's.
  return {
      {"whole-label wildcard", root().Issue({kWildcard}), ""},
      {"the host itself and an address", root().Issue({kHost, "127.0.0.1"}), ""},
      {"an IP literal host in the names", root().Issue({"127.0.0.1"}), "", X509_V_OK, "127.0.0.1"},
      {"P-384 key", root().IssueWith({.names = {kWildcard}, .key = KeyKind::kP384}), ""},
      {"2048-bit RSA key", root().IssueWith({.names = {kWildcard}, .key = KeyKind::kRsa2048}), ""},
      {"permitted subtree holding the host", constrained("permitted;DNS:" + kSuffix)->Issue({kWildcard}), ""},
      {"permitted subtree below a dot", constrained("permitted;DNS:." + kSuffix)->Issue({kWildcard}), ""},
      {"another host excluded", constrained("excluded;DNS:other." + kSuffix)->Issue({kWildcard}), ""},

      {"host only in the common name", root().IssueWith({.common_name = kHost, .alt_names = false}),
       the_gateways + " names its host only in the common name", X509_V_ERR_HOSTNAME_MISMATCH},
      {"wildcard only in the common name", root().IssueWith({.common_name = kWildcard, .alt_names = false}),
       the_gateways + " names its host only in the common name", X509_V_ERR_HOSTNAME_MISMATCH},
      // A version 1 certificate can name its host only in the common name;
      // its version is the graver fault.
      {"version 1", root().IssueWith({.common_name = kHost, .version1 = true}),
       the_gateways + " is a version 1 certificate", X509_V_ERR_APPLICATION_VERIFICATION},
      {"CA:TRUE", root().IssueWith({.names = {kWildcard}, .basic_constraints = "critical,CA:TRUE"}),
       the_gateways + " is a CA certificate", X509_V_ERR_INVALID_NON_CA},
      {"keyCertSign", root().IssueWith({.names = {kWildcard}, .key_usage = "critical,digitalSignature,keyCertSign"}),
       the_gateways + " is a CA certificate", X509_V_ERR_INVALID_NON_CA},
      {"for clients only", root().IssueWith({.names = {kWildcard}, .ext_key_usage = "clientAuth"}),
       the_gateways + " is not valid for server authentication", X509_V_ERR_INVALID_PURPOSE},
      {"1024-bit RSA key", root().IssueWith({.names = {kWildcard}, .key = KeyKind::kRsa1024}),
       the_gateways + " has a 1024-bit RSA key", X509_V_ERR_EE_KEY_TOO_SMALL},
      {"1024-bit RSA root", weak_root.Issue({kWildcard}), in_the_chain + " has a 1024-bit RSA key",
       X509_V_ERR_CA_KEY_TOO_SMALL, kHost, weak_root.CertPem()},
      {"P-224 key", root().IssueWith({.names = {kWildcard}, .key = KeyKind::kP224}),
       the_gateways + " has an EC key on curve P-224", X509_V_ERR_SUITE_B_INVALID_CURVE},
      {"secp256k1 intermediate", root().NewIntermediate(CaOptions{.key = KeyKind::kSecp256k1})->Issue({kWildcard}),
       in_the_chain + " has an EC key on curve secp256k1", X509_V_ERR_SUITE_B_INVALID_CURVE},
      {"empty issuer", root().IssueWith({.names = {kWildcard}, .empty_issuer = true}),
       the_gateways + " has an empty issuer name", X509_V_ERR_ISSUER_NAME_EMPTY},
      {"wildcard reaching an excluded host", excluding_host->Issue({kWildcard}),
       the_gateways + "'s wildcard reaches a name excluded by its issuer", X509_V_ERR_EXCLUDED_VIOLATION},
      {"naming an excluded host", excluding_host->Issue({kHost}),
       the_gateways + " is outside its issuer's name constraints", X509_V_ERR_EXCLUDED_VIOLATION},
      {"in an excluded subtree", constrained("excluded;DNS:" + kSuffix)->Issue({kWildcard}),
       the_gateways + " is outside its issuer's name constraints", X509_V_ERR_EXCLUDED_VIOLATION},
      {"outside the permitted subtree", constrained("permitted;DNS:web.example")->Issue({kWildcard}),
       the_gateways + " is outside its issuer's name constraints", X509_V_ERR_PERMITTED_VIOLATION},
  };
}

// Each chain as a verifier that trusts its anchor would hand it over: only
// the web's rules stand between it and the gateway.
TEST(WebRules, JudgeChainsTheWebWouldRefuse) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Chain chain = chainOf(c.served, c.anchor_pem);
    // Without this, PEM text that yields no certificate would show up as a puzzling "sent no
    // certificate" refusal.
    ASSERT_GE(sk_X509_num(chain.get()), 1);
    std::optional<ChainRefusal> refused = JudgeByWebRules(chain.get(), c.host);
    if (c.reason.empty()) {
      // The streamed part is evaluated only when the expectation fails, so `refused` holds a value
      // whenever its reason is read here.
      EXPECT_FALSE(refused) << refused->reason;
      continue;
    }
    // Must be an ASSERT, since the next lines dereference `refused`. It leaves the whole test, so
    // the rows after a missing refusal are not run.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, c.reason);
    EXPECT_EQ(refused->x509_error, c.code);
  }
}

// The stack exists but has no elements, so the count decides. The judge has to return before it
// takes element 0 as the leaf.
TEST(WebRules, RefuseAnEmptyChain) {
  Chain empty(sk_X509_new_null());
  std::optional<ChainRefusal> refused = JudgeByWebRules(empty.get(), kHost);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "the gateway sent no certificate");
}

}  // namespace
}  // namespace brenvo::proxy
