#pragma once
// Why a gateway's certificate chain was refused, for the daemon's line and
// for the TLS alert the gateway gets.
#include <string>

namespace brenvo::proxy {

/// One refused chain.
struct ChainRefusal {
  std::string reason;  // lower case, no final period: "the certificate has expired or is not yet valid"
  int x509_error;      // the nearest X509_V_ERR_*: OpenSSL derives the alert the gateway gets from it
};

}  // namespace brenvo::proxy
