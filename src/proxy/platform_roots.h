#pragma once
// The platform's trust store for gateway certificates.
#include <openssl/x509.h>

#include <memory>

#include "base/result.h"

namespace brenvo::proxy {

/// Trusted roots shared by reference: every SSL_CTX that uses a store holds
/// its own reference, and verification only reads it.
using TrustStore = std::shared_ptr<X509_STORE>;

#ifndef _WIN32
// Windows has no such store to load: part of its roots arrive only while its
// own chain engine builds a chain, so that engine decides (platform_verify.h).

/// A new store with the platform's root certificates: OpenSSL's default
/// paths, SSL_CERT_FILE and SSL_CERT_DIR honoured.
Result<TrustStore> LoadPlatformRoots();

/// The platform's roots, loaded by the first call and shared by every later
/// one: parsing the whole system bundle for each target cost a quarter of a
/// second and most of a megabyte. A failed load is not kept, so the next
/// call tries again. Thread-safe.
Result<TrustStore> PlatformRoots();
#endif

}  // namespace brenvo::proxy
