#include "proxy/deferred_verify.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "proxy/blocking_pool.h"
#include "proxy/kept_refusal.h"

namespace brenvo::proxy {

namespace asio = boost::asio;

namespace {

// Verifications that wait on the network run side by side: one gateway that
// makes the engine fetch from a URL that never answers must not hold up the
// others. Past this many at once, the next waits its turn.
constexpr std::size_t kMaxVerificationThreads = 16;

BlockingPool& verificationThreads() {
  // Never destroyed: a verification may still run while the process exits.
  static BlockingPool* const pool = new BlockingPool(kMaxVerificationThreads);
  return *pool;
}

// One handshake's judgement, shared by the handshake and the verification
// thread: whichever ends last frees it.
struct Judgement {
  std::mutex mu;
  bool done = false;
  std::optional<ChainRefusal> refusal;
  std::function<void()> wake;  // set while the handshake waits; posts to its executor
};
using JudgementRef = std::shared_ptr<Judgement>;

void freeJudgement(void*, void* judgement, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<JudgementRef*>(judgement);
}

void freeVerifyFunc(void*, void* verify, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<BlockingVerifyFunc*>(verify);
}

int judgementIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeJudgement);
  return index;
}

int verifyFuncIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeVerifyFunc);
  return index;
}

JudgementRef judgementOf(const SSL* ssl) {
  const auto* judgement = static_cast<const JudgementRef*>(SSL_get_ex_data(ssl, judgementIndex()));
  return judgement != nullptr ? *judgement : nullptr;
}

std::shared_ptr<STACK_OF(X509)> chainCopy(STACK_OF(X509) * chain) {
  return {chain != nullptr ? X509_chain_up_ref(chain) : sk_X509_new_null(),
          [](STACK_OF(X509) * copy) { sk_X509_pop_free(copy, X509_free); }};
}

std::optional<PeerChain> peerOf(X509_STORE_CTX* store_ctx) {
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  // Every connection names its gateway; a context used without one must
  // not accept any certificate at all.
  if (leaf == nullptr || host == nullptr || X509_up_ref(leaf) != 1) return std::nullopt;
  PeerChain peer;
  peer.leaf = std::shared_ptr<X509>(leaf, X509_free);
  peer.sent = chainCopy(X509_STORE_CTX_get0_untrusted(store_ctx));
  if (!peer.sent) return std::nullopt;
  peer.host = host;
  peer.host_flags = X509_VERIFY_PARAM_get_hostflags(param);
  return peer;
}

// Hands the judgement of this handshake's peer to a verification thread.
bool startJudgement(SSL* ssl, X509_STORE_CTX* store_ctx, const BlockingVerifyFunc& verify) {
  auto judgement = std::make_shared<Judgement>();
  auto* kept = new JudgementRef(judgement);
  if (SSL_set_ex_data(ssl, judgementIndex(), kept) != 1) {
    delete kept;
    return false;
  }
  std::optional<PeerChain> peer = peerOf(store_ctx);
  if (!peer) {
    judgement->done = true;
    judgement->refusal = ChainRefusal{"no host name to verify", X509_V_ERR_UNSPECIFIED};
    return true;
  }
  verificationThreads().Run([judgement, verify, peer = std::move(*peer)]() mutable {
    std::optional<ChainRefusal> refusal = verify(peer);
    peer = PeerChain{};  // the certificates go first, whatever the order the call is taken apart in
    // The wake-up is posted under the lock: a handshake that has stopped
    // waiting has cleared it under the same lock, and its executor may be
    // gone by now.
    std::lock_guard lock(judgement->mu);
    judgement->done = true;
    judgement->refusal = std::move(refusal);
    if (judgement->wake) judgement->wake();
    judgement->wake = nullptr;
  });
  return true;
}

// The verdict, as OpenSSL's cert_verify_callback returns it.
int applyVerdict(X509_STORE_CTX* store_ctx, const Judgement& judgement) {
  if (judgement.refusal) return RefuseChain(store_ctx, *judgement.refusal);
  X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
  return 1;
}

// OpenSSL's cert_verify_callback: called once when the chain arrives, and
// again when the handshake is resumed after the pause it asked for.
int verifyOffTheWorker(X509_STORE_CTX* store_ctx, void* arg) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  const auto& verify = *static_cast<const BlockingVerifyFunc*>(arg);
  // What OpenSSL queues meanwhile must not stand before the handshake's own
  // "certificate verify failed".
  ERR_set_mark();
  JudgementRef judgement = judgementOf(ssl);
  const bool started = judgement != nullptr || startJudgement(ssl, store_ctx, verify);
  ERR_pop_to_mark();
  if (!started) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  if (!judgement) judgement = judgementOf(ssl);
  std::lock_guard lock(judgement->mu);
  if (!judgement->done) return SSL_set_retry_verify(ssl);
  return applyVerdict(store_ctx, *judgement);
}

}  // namespace

Error VerifyOffTheWorker(SSL_CTX* ctx, BlockingVerifyFunc verify) {
  if (judgementIndex() < 0 || verifyFuncIndex() < 0) {
    return Error("cannot set up certificate verification: out of memory");
  }
  auto* kept = new BlockingVerifyFunc(std::move(verify));
  if (SSL_CTX_set_ex_data(ctx, verifyFuncIndex(), kept) != 1) {
    delete kept;
    return Error("cannot set up certificate verification: out of memory");
  }
  // The context owns the function; OpenSSL hands it to every callback.
  SSL_CTX_set_cert_verify_callback(ctx, verifyOffTheWorker, kept);
  return Error{};
}

namespace {

// Clears the wake-up when the wait ends, and also when its frame is destroyed
// without resuming (its context shutting down).
struct WakeRegistration {
  explicit WakeRegistration(JudgementRef judgement) : judgement(std::move(judgement)) {}
  ~WakeRegistration() {
    std::lock_guard lock(judgement->mu);
    judgement->wake = nullptr;
  }
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;
  JudgementRef judgement;
};

}  // namespace

asio::awaitable<bool> AwaitDeferredVerdict(SSL* ssl, std::shared_ptr<asio::steady_timer> wait) {
  JudgementRef judgement = judgementOf(ssl);
  if (!judgement) co_return false;
  {
    std::lock_guard lock(judgement->mu);
    if (judgement->done) co_return true;
    // The verification thread wakes the handshake through its executor, so
    // the timer is touched on no other thread.
    judgement->wake = [wait] { asio::post(wait->get_executor(), [wait] { wait->cancel(); }); };
  }
  WakeRegistration registered(judgement);
  // Nothing else runs on this thread before the wait begins, so a wake-up
  // posted meanwhile finds it waiting.
  wait->expires_at(asio::steady_timer::time_point::max());
  co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
  bool done = false;
  {
    std::lock_guard lock(judgement->mu);
    done = judgement->done;
  }
  co_return done;
}

}  // namespace brenvo::proxy
