#pragma once
// The platform's trust store for gateway certificates.
#include <openssl/ssl.h>

#include "base/error.h"

namespace brenvo::proxy {

/// Makes `ctx` trust the platform's root certificates: OpenSSL's default
/// paths on POSIX (SSL_CERT_FILE and SSL_CERT_DIR honoured), the system ROOT
/// store on Windows, which OpenSSL does not read by itself.
Error LoadPlatformRoots(SSL_CTX* ctx);

}  // namespace brenvo::proxy
