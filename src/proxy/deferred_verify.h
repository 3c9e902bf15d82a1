#pragma once
// A verdict on the gateway's chain reached on a verification thread, never on
// the worker that runs the handshake: the judgement may wait on the network
// (Windows' chain engine fetches missing issuers and roots), and the worker
// carries every other tunnel of its thread meanwhile.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "proxy/chain_refusal.h"

namespace brenvo::proxy {

/// The gateway's certificates as the handshake received them, kept alive for
/// the verification thread after the handshake may have ended.
struct PeerChain {
  std::shared_ptr<X509> leaf;
  std::shared_ptr<STACK_OF(X509)> sent;  // everything the gateway sent, the leaf included
  std::string host;                      // the name the leaf must be valid for
  unsigned int host_flags = 0;           // X509_CHECK_FLAG_* for that name
};

/// A judgement of a chain that may block: the refusal, or nothing when the
/// chain is good. Runs on a verification thread, several at once.
using BlockingVerifyFunc = std::function<std::optional<ChainRefusal>(const PeerChain& peer)>;

/// Makes `ctx` judge its peers' chains with `verify` on a verification
/// thread. The handshake pauses meanwhile (SSL_connect fails with
/// SSL_ERROR_WANT_RETRY_VERIFY); AwaitDeferredVerdict waits for the verdict
/// and the next SSL_connect applies it: a refusal ends the handshake with an
/// alert, as a refusal of OpenSSL's own verification does, and its words are
/// kept on the connection (KeptRefusal). A connection that
/// names no host is refused. Fails when OpenSSL cannot keep the function.
Error VerifyOffTheWorker(SSL_CTX* ctx, BlockingVerifyFunc verify);

/// Waits until the verdict that the paused handshake of `ssl` asked for is
/// in; true then. Cancelling `wait` (the handshake limit) ends the wait
/// early with false. A verdict that arrives after the handshake has ended is
/// dropped. Run it on `wait`'s executor, which must serve `ssl` alone.
boost::asio::awaitable<bool> AwaitDeferredVerdict(SSL* ssl, std::shared_ptr<boost::asio::steady_timer> wait);

}  // namespace brenvo::proxy
