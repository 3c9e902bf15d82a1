#pragma once
// The words of a refused chain, kept on the connection until the handshake's
// error is reported: OpenSSL's verify result holds only a code.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "proxy/chain_refusal.h"

namespace brenvo::proxy {

/// Whether refusals can be kept on connections: false only when OpenSSL had
/// no memory for the slot, in which case no context should be made.
bool CanKeepRefusals();

/// Keeps `reason` on `ssl` for KeptRefusal, replacing any kept before. The
/// words are lost, and the refusal stands, when OpenSSL has no memory.
void KeepRefusal(SSL* ssl, const std::string& reason);

/// The reason kept on `ssl`; empty when none was.
std::string KeptRefusal(const SSL* ssl);

/// Refuses the chain under verification in `store_ctx`: keeps the reason on
/// its connection and leaves the code as the verify result. Returns 0, what
/// OpenSSL's verify callbacks return to refuse.
int RefuseChain(X509_STORE_CTX* store_ctx, const ChainRefusal& refusal);

}  // namespace brenvo::proxy
