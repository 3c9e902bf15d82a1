/*
 * Makes X.509 certificates with OpenSSL for tests: self-signed roots, intermediates and server
 * certificates, along with trust stores, temporary directories and file helpers. A certificate
 * starts in newCertificate, then gets its issuer and extensions, and is signed last because the
 * signature covers all of that. Issued certificates leave as PEM text followed by the issuer's
 * chain, while a TestCA keeps its own certificate and key as OpenSSL objects until it is
 * destroyed. A failed check prints a message and aborts, so callers have no errors to handle.
 */
#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace brenvo::testsupport {
namespace {

// Adds the oldest error in OpenSSL's queue for this thread, if there is one. As it never returns,
// callers need not free what they have half built.
[[noreturn]] void die(const std::string& what) {
  std::string detail;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    detail = std::string(": ") + buffer;
  }
  std::fprintf(stderr, "test CA: %s%s\n", what.c_str(), detail.c_str());
  std::abort();
}

// For OpenSSL calls that return 1 on success. X509_sign returns a size instead, so sign tests it
// separately.
void check(int ok, const char* what) {
  if (ok != 1) die(what);
}

// The caller owns the key and frees it with EVP_PKEY_free. A kind outside the switch leaves the
// pointer null and ends in die.
EVP_PKEY* newKey(KeyKind kind = KeyKind::kP256) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::kP256: key = EVP_EC_gen("P-256"); break;
    case KeyKind::kP384: key = EVP_EC_gen("P-384"); break;
    case KeyKind::kP224: key = EVP_EC_gen("P-224"); break;
    case KeyKind::kSecp256k1: key = EVP_EC_gen("secp256k1"); break;
    case KeyKind::kRsa1024: key = EVP_RSA_gen(1024); break;
    case KeyKind::kRsa2048: key = EVP_RSA_gen(2048); break;
  }
  if (key == nullptr) die("cannot make a key");
  return key;
}

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert), "cannot encode a certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string toPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), "cannot encode a key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

void setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof bytes), "cannot make a serial number");
  bytes[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  // This writes into the certificate's own serial number object, so only the BIGNUM is left to
  // free.
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) == nullptr) die("cannot set a serial number");
  BN_free(bn);
}

void setCommonName(X509_NAME* name, const std::string& common_name) {
  // The first -1 makes OpenSSL measure the text up to its null, the second appends the entry after
  // any others, and 0 gives it a relative name of its own.
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0),
        "cannot set a common name");
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is what "hash" and "keyid:always" are worked out from: the first hashes the public
  // key of cert, the second copies the key identifier of issuer. So cert needs its public key, and
  // issuer its own identifier, before this runs. A self-signed certificate is passed as both.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("cannot make extension " + value);
  // The certificate stores a copy, so the extension made here is still ours to free.
  check(X509_add_ext(cert, ext, -1), "cannot add an extension");
  X509_EXTENSION_free(ext);
}

// Whether both halves of the ECDSA signature on `cert` by `key` are full
// width (32 bytes for P-256); any other signature is. Wine's crypt32 joins r and s without padding them to the
// key's width, so a signature with a shorter half, about one in 128, fails
// its verification there although it is valid; the certificates of the tests
// avoid such signatures so that the Windows build's tests under Wine do not
// fail by chance.
bool fullWidthSignature(const X509* cert, EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return true;
  // Rounds the bits up to whole bytes: 256 bits give 32, 384 give 48 and 224 give 28.
  const int width = (EVP_PKEY_get_bits(key) + 7) / 8;
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  if (signature == nullptr) return false;
  // d2i_ECDSA_SIG moves the pointer it is given forward, so it gets a local one and the
  // certificate's stays put.
  const unsigned char* der = signature->data;
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, signature->length);
  if (parsed == nullptr) return false;
  // BN_num_bytes leaves out leading zero bytes: on P-256 an r below 2^248 counts 31 bytes at most,
  // and the signature is turned down. Both halves belong to parsed, so they are measured before it
  // is freed.
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == width && BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == width;
  ECDSA_SIG_free(parsed);
  return full;
}

// Signs `cert` with `key`, again until the signature is full width.
void sign(X509* cert, EVP_PKEY* key, const char* what) {
  // Signing again helps because ECDSA uses a fresh random number each time. With about one short
  // signature in 128, a thousand in a row means that something else is wrong, and the limit turns
  // an endless loop into a message. An RSA key is done after the first pass.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) die(std::string("cannot sign ") + what);
    if (fullWidthSignature(cert, key)) return;
  }
  die(std::string("no full-width signature for ") + what);
}

constexpr long kHour = 3600;

// Valid from `valid_from` until `valid_until`, both in seconds from now.
X509* newCertificate(EVP_PKEY* key, const std::string& common_name, long valid_from = -kHour,
                     long valid_until = 24 * kHour) {
  X509* cert = X509_new();
  if (cert == nullptr) die("cannot make a certificate");
  // The field counts from zero, so 2 means version 3, the version that may carry extensions.
  check(X509_set_version(cert, 2), "cannot set the version");
  setRandomSerial(cert);
  // Offsets are added to the present time. The default start an hour ago keeps a new certificate
  // valid for a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert), valid_until);
  check(X509_set_pubkey(cert, key), "cannot set the public key");
  // The name returned is the certificate's own object, so it is changed in place.
  setCommonName(X509_get_subject_name(cert), common_name);
  return cert;
}

bool isIpLiteral(const std::string& name) {
  boost::system::error_code ec;
  // Takes IPv4 and IPv6 literals alike; a hostname sets ec instead of throwing.
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

// subjectAltName's value in OpenSSL's syntax: "DNS:a.example,IP:127.0.0.1".
std::string altNames(const std::vector<std::string>& names) {
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (isIpLiteral(name) ? "IP:" : "DNS:") + name;
  }
  return alt_names;
}

// The extensions of a version 3 server certificate; an empty field of
// `options` leaves its extension out.
void addLeafExtensions(X509* cert, X509* issuer, const CertOptions& options) {
  const std::pair<int, std::string> wanted[] = {
      {NID_basic_constraints, options.basic_constraints},
      {NID_key_usage, options.key_usage},
      {NID_ext_key_usage, options.ext_key_usage},
      {NID_subject_alt_name, options.alt_names ? altNames(options.names) : ""},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  for (const auto& [nid, value] : wanted) {
    // The alternative names are also empty when options has no names, only a common name; the
    // certificate then has no such extension.
    if (!value.empty()) addExtension(cert, issuer, nid, value);
  }
}

}  // namespace

TestCA::TestCA() : TestCA(KeyKind::kP256) {}

TestCA::TestCA(KeyKind key) {
  key_ = newKey(key);
  cert_ = newCertificate(key_, "brenvo test CA");
  // A root names itself as issuer, which together with signing by its own key makes it
  // self-signed.
  check(X509_set_issuer_name(cert_, X509_get_subject_name(cert_)), "cannot set the issuer");
  addExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert_, cert_, NID_subject_key_identifier, "hash");
  sign(cert_, key_, "the CA certificate");
  // The PEM texts are taken after signing, since they must contain the signature.
  cert_pem_ = toPem(cert_);
  key_pem_ = toPem(key_);
}

// Reads the first certificate and the key from PEM text. The memory BIOs only refer to the
// caller's strings, but cert_ and key_ are separate objects that the destructor frees. Nothing
// compares the two, so the caller must pass a matching pair.
TestCA::TestCA(Loaded, const std::string& cert_pem, const std::string& key_pem) : cert_pem_(cert_pem), key_pem_(key_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  cert_ = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert_ == nullptr || key_ == nullptr) die("cannot read the CA certificate or key");
}

std::unique_ptr<TestCA> TestCA::FromPem(const std::string& cert_pem, const std::string& key_pem) {
  return std::unique_ptr<TestCA>(new TestCA(Loaded{}, cert_pem, key_pem));
}

TestCA::~TestCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

CertifiedKey TestCA::Issue(const std::vector<std::string>& names) const {
  return issue(CertOptions{.names = names}, -kHour, 24 * kHour);
}

CertifiedKey TestCA::IssueExpired(const std::vector<std::string>& names) const {
  // The window runs from 48 hours ago to one hour ago: a certificate that was valid for 47 hours
  // and no longer is.
  return issue(CertOptions{.names = names}, -48 * kHour, -kHour);
}

CertifiedKey TestCA::IssueWith(const CertOptions& options) const { return issue(options, -kHour, 24 * kHour); }

CertifiedKey TestCA::issue(const CertOptions& options, long valid_from, long valid_until) const {
  if (options.names.empty() && options.common_name.empty()) die("a certificate needs at least one name");
  EVP_PKEY* key = newKey(options.key);
  // The common name falls back to the first name; the check above keeps front() off an empty list.
  X509* cert = newCertificate(key, options.common_name.empty() ? options.names.front() : options.common_name,
                              valid_from, valid_until);
  X509_NAME* no_entries = X509_NAME_new();
  // The certificate copies the name, so no_entries is freed whether or not it was used.
  check(X509_set_issuer_name(cert, options.empty_issuer ? no_entries : X509_get_subject_name(cert_)),
        "cannot set the issuer");
  X509_NAME_free(no_entries);
  // Version 1 has no extensions, so this branch adds none and sets back the version that
  // newCertificate chose.
  if (options.version1) {
    check(X509_set_version(cert, X509_VERSION_1), "cannot set the version");
  } else {
    addLeafExtensions(cert, cert_, options);
  }
  sign(cert, key_, "a certificate");
  // The new certificate comes first and its issuer's chain after it, the order in which a TLS
  // server presents them. Under an intermediate that is the leaf, then the intermediate, without
  // the root.
  CertifiedKey issued{toPem(cert) + chain_pem_, toPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}

std::unique_ptr<TestCA> TestCA::NewIntermediate() const { return NewIntermediate(CaOptions{}); }

std::unique_ptr<TestCA> TestCA::NewIntermediate(const CaOptions& options) const {
  EVP_PKEY* key = newKey(options.key);
  X509* cert = newCertificate(key, "brenvo test intermediate CA");
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert_)), "cannot set the issuer");
  // pathlen:0 lets this CA issue server certificates but allows no further CA below it in a
  // verified path.
  addExtension(cert, cert_, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(cert, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert_, NID_subject_key_identifier, "hash");
  addExtension(cert, cert_, NID_authority_key_identifier, "keyid:always");
  if (!options.name_constraints.empty()) {
    // The value is in OpenSSL's syntax: "permitted;DNS:a.example" becomes
    // "critical,permitted;DNS:a.example". Being critical, it must be rejected by a verifier that
    // does not understand it.
    addExtension(cert, cert_, NID_name_constraints, "critical," + options.name_constraints);
  }
  sign(cert, key_, "an intermediate CA certificate");
  // The new TestCA parses objects of its own from the PEM text, so the local certificate and key
  // are freed below.
  auto intermediate = std::unique_ptr<TestCA>(new TestCA(Loaded{}, toPem(cert), toPem(key)));
  intermediate->chain_pem_ = intermediate->cert_pem_ + chain_pem_;
  X509_free(cert);
  EVP_PKEY_free(key);
  return intermediate;
}

std::shared_ptr<X509_STORE> TestCA::TrustStore() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) die("cannot make a trust store");
  // The store takes its own reference to the certificate, so it may outlive this TestCA.
  check(X509_STORE_add_cert(store, cert_), "cannot add the CA to a trust store");
  return std::shared_ptr<X509_STORE>(store, X509_STORE_free);
}

std::shared_ptr<X509_STORE> TrustStoreOf(const CertifiedKey& certified) {
  BIO* bio = BIO_new_mem_buf(certified.cert_pem.data(), static_cast<int>(certified.cert_pem.size()));
  // Only the first certificate of the text is read, which for an issued one is the leaf, not its
  // chain.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE* store = X509_STORE_new();
  if (cert == nullptr || store == nullptr) die("cannot make a trust store of a certificate");
  check(X509_STORE_add_cert(store, cert), "cannot add a certificate to a trust store");
  X509_free(cert);
  return std::shared_ptr<X509_STORE>(store, X509_STORE_free);
}

std::filesystem::path TestCA::WriteCertFile(const std::filesystem::path& dir) const {
  // The name is fixed, so a second CA written to the same directory replaces the first.
  std::filesystem::path path = dir / "ca.pem";
  WriteFileOrDie(path, cert_pem_);
  return path;
}

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  // Two 32-bit draws fill the upper and lower halves of the 64-bit seed.
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  // A name taken by someone else is simply passed over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "brenvo-test-%016llx", static_cast<unsigned long long>(random()));
    std::error_code ec;
    // Returns true only when this call made the directory, so an existing one is never taken over.
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
      return;
    }
    // An existing directory gives false without an error and leads to another name; a real error,
    // such as a missing base, would only repeat.
    if (ec) break;
  }
  std::fprintf(stderr, "cannot make a temporary directory in %s\n", base.string().c_str());
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error code form keeps the destructor from throwing; what cannot be removed stays behind.
  std::filesystem::remove_all(path_, ignored);
}

void WriteFileOrDie(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check also catches an error in writing out the last buffered bytes.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    std::abort();
  }
}

std::string ReadFileOrDie(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    std::abort();
  }
  std::ostringstream text;
  // An empty file sets failbit on text here, and str() still returns an empty string.
  text << in.rdbuf();
  return text.str();
}

}  // namespace brenvo::testsupport
