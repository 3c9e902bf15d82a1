#include <windows.h>
#include <wincrypt.h>
#include <openssl/x509.h>

#include "proxy/platform_roots.h"

namespace brenvo::proxy {

Result<TrustStore> LoadPlatformRoots() {
  TrustStore trusted(X509_STORE_new(), X509_STORE_free);
  if (!trusted) return Error("cannot load the platform's trusted certificates: out of memory");
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return Error("cannot open the system's ROOT certificate store");
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot parse cannot anchor a chain either
    X509_STORE_add_cert(trusted.get(), x509);
    X509_free(x509);
  }
  CertCloseStore(store, 0);
  return trusted;
}

}  // namespace brenvo::proxy
