#pragma once
// Gateway certificates judged the platform's way, for tunnels given no roots
// of their own.
#include <openssl/ssl.h>

#include <string>

#include "base/error.h"

namespace brenvo::proxy {

/// Makes `ctx` trust what the platform trusts. On POSIX the context gets the
/// platform's shared root store (PlatformRoots) and OpenSSL builds and checks
/// the chain. On Windows the system's chain engine judges the chain instead of
/// OpenSSL, as for every other Windows program: roots fetched on demand,
/// enterprise roots and the distrust list all apply. Either way a refused
/// chain ends the handshake with an alert, and the certificate must be valid
/// for the host name set on the connection (SSL_set1_host). Fails when the
/// platform's trust cannot be loaded.
Error TrustPlatform(SSL_CTX* ctx);

/// Why verification refused the peer of `ssl` in words of its own: the
/// platform's ("the certificate chain was issued by an authority that is not
/// trusted") or the web's rules' ("the gateway's certificate is a CA
/// certificate"), as kept by KeepRefusal; empty when it did not refuse, or
/// when OpenSSL refused and SSL_get_verify_result tells.
std::string PlatformRefusal(const SSL* ssl);

}  // namespace brenvo::proxy
