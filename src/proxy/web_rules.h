#pragma once
// The web's rules for a gateway's certificate: what a browser refuses even in
// a chain that the platform built and trusted. The same judgement runs on
// every platform, so a refused gateway is refused in the same words
// everywhere.
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "proxy/chain_refusal.h"

namespace brenvo::proxy {

/// Judges `chain`, which runs from the gateway's certificate to the trust
/// anchor, as the chain for reaching `host` (a DNS name; an IP literal or an
/// empty host skips the rules about the host). Nothing when the chain passes;
/// otherwise the first rule it breaks, in this order:
///   - the gateway's certificate has an empty issuer name;
///   - it is a version 1 certificate;
///   - it is a CA certificate (basicConstraints CA:TRUE, or a key usage that
///     includes keyCertSign);
///   - it names `host` only in its common name: names count only in
///     subjectAltName;
///   - its key usage or extended key usage does not fit a TLS server;
///   - a certificate in the chain has an RSA key under 2048 bits or an EC key
///     on a curve other than P-256, P-384 and P-521;
///   - it is outside the name constraints of a CA above it;
///   - `host` itself, as a DNS name, is outside those constraints: when the
///     certificate reaches it only through a wildcard, the wildcard is the
///     refusal.
/// A certificate with an extension that cannot be read is refused before
/// any rule. Whether a name matches `host` is not judged here: that is the
/// name check's part (OpenSSL's, or the platform's). Never changes `chain`;
/// OpenSSL may fill a certificate's cache of its extensions.
std::optional<ChainRefusal> JudgeByWebRules(const STACK_OF(X509) * chain, const std::string& host);

/// OpenSSL's verify callback (SSL_CTX_set_verify) that adds the web's rules
/// to OpenSSL's verification. Once OpenSSL has built and checked the whole
/// chain (the leaf's turn, with nothing refused) the chain is judged; a
/// refusal keeps its words on the connection (KeptRefusal). A refusal of
/// OpenSSL's own that these rules explain (a name only in the common name,
/// a weak key, an unfit purpose) is worded by them too, so that the words do
/// not depend on which check came first. Never accepts what OpenSSL refused.
int VerifyByWebRules(int preverify_ok, X509_STORE_CTX* store_ctx);

}  // namespace brenvo::proxy
