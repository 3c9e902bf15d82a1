/*
 * Stores the reason for a refused certificate chain in an OpenSSL ex-data slot of the connection.
 * RefuseChain finds the connection behind a verification and calls KeepRefusal, and KeptRefusal
 * later returns a copy; the slot's index is shared by all connections.
 */
#include "proxy/kept_refusal.h"

namespace brenvo::proxy {
namespace {

void freeRefusal(void*, void* refusal, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(refusal); }

// The slot every connection keeps its refusal in; the SSL frees the words
// with itself.
int refusalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefusal);
  return index;
}

}  // namespace

bool CanKeepRefusals() { return refusalIndex() >= 0; }

void KeepRefusal(SSL* ssl, const std::string& reason) {
  if (ssl == nullptr || !CanKeepRefusals()) return;
  auto* kept = static_cast<std::string*>(SSL_get_ex_data(ssl, refusalIndex()));
  // Overwritten in place, because setting a new pointer would not free the old string.
  if (kept != nullptr) {
    *kept = reason;
    return;
  }
  kept = new std::string(reason);
  // The SSL owns the string only once this call succeeds.
  if (SSL_set_ex_data(ssl, refusalIndex(), kept) != 1) delete kept;
}

std::string KeptRefusal(const SSL* ssl) {
  if (ssl == nullptr || !CanKeepRefusals()) return {};
  const auto* kept = static_cast<const std::string*>(SSL_get_ex_data(ssl, refusalIndex()));
  return kept != nullptr ? *kept : std::string();
}

int RefuseChain(X509_STORE_CTX* store_ctx, const ChainRefusal& refusal) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  KeepRefusal(ssl, refusal.reason);
  X509_STORE_CTX_set_error(store_ctx, refusal.x509_error);
  return 0;
}

}  // namespace brenvo::proxy
