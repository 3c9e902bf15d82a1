#pragma once
// The TLS client settings every gateway connection of one tunnel shares.
#include <openssl/ssl.h>

#include <memory>

#include "base/result.h"
#include "proxy/platform_roots.h"

namespace brenvo::proxy {

/// A client context: TLS 1.2 at least, the peer's chain and name always
/// verified, trust anchored in `roots` (by OpenSSL on every platform, any
/// certificate in it an anchor) or, when null, in what the platform trusts
/// (TrustPlatform), names matched in subjectAltName only with whole-label
/// wildcards, the chain then judged by the web's rules (web_rules.h), no ALPN, no
/// session cache, no renegotiation, partial writes allowed, record buffers
/// released while idle, and a TCP end without close-notify read as a plain
/// end of stream. Fails when OpenSSL cannot make it.
Result<std::shared_ptr<SSL_CTX>> NewClientContext(const TrustStore& roots);

}  // namespace brenvo::proxy
