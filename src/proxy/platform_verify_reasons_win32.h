#pragma once
// Windows' verdicts on a gateway's certificate chain, in words for the
// daemon's log and as the OpenSSL code that picks the TLS alert.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>

#include "proxy/chain_refusal.h"

namespace brenvo::proxy {

/// The refusal for a status of CertVerifyCertificateChainPolicy (its
/// dwError, not 0): the statuses a gateway's chain can earn in words of their
/// own, any other in Windows' words for it (FormatMessage), or its number
/// ("error 0x800b0199") when Windows has none.
ChainRefusal RefusalForPolicyError(DWORD error);

/// The refusal for the gravest fatal condition among the error bits of a
/// chain's trust status (CERT_TRUST_IS_*); nothing when no bit is fatal.
/// Fatal are the conditions that OpenSSL refuses as well: no trusted root,
/// a bad signature, a certificate out of its validity period, revoked,
/// distrusted, not for server authentication, an issuer that may not act as
/// one, a name outside or constraints not applicable to an issuer's name
/// constraints, an invalid extension, or invalid policy constraints.
std::optional<ChainRefusal> RefusalForTrustStatus(DWORD error_status);

}  // namespace brenvo::proxy
