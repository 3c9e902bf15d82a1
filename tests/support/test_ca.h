#pragma once
// A certificate authority made at test time, so that TLS tests verify real
// chains without any key material checked into the tree.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brenvo::testsupport {

/// A certificate and its private key, both PEM-encoded; the certificate is
/// followed by the intermediate CAs that certify it, if any, as a server
/// sends its chain.
struct CertifiedKey {
  std::string cert_pem;
  std::string key_pem;
};

/// The key of a test certificate: the usual P-256, one more curve the web
/// allows, RSA, and curves and sizes that the web's rules refuse.
enum class KeyKind { kP256, kP384, kP224, kSecp256k1, kRsa1024, kRsa2048 };

/// A server certificate as Issue makes it, or one that differs from it in a
/// way the web's rules care about. Every field left as it is gives Issue's
/// certificate; the extension fields take OpenSSL's configuration syntax
/// ("critical,CA:TRUE"), an empty one leaves the extension out.
struct CertOptions {
  /// DNS names (wildcards included) and IP literals of subjectAltName.
  std::vector<std::string> names{};
  /// The subject's common name; empty: the first of `names`.
  std::string common_name{};
  /// False leaves subjectAltName out: the host is then named only in the
  /// common name.
  bool alt_names = true;
  /// A version 1 certificate, which carries no extensions at all.
  bool version1 = false;
  std::string basic_constraints = "critical,CA:FALSE";
  std::string key_usage = "critical,digitalSignature";
  std::string ext_key_usage = "serverAuth";
  KeyKind key = KeyKind::kP256;
  /// An issuer name with no entries in place of the CA's subject.
  bool empty_issuer = false;
};

/// How an intermediate CA differs from NewIntermediate's.
struct CaOptions {
  /// A critical nameConstraints extension in OpenSSL's syntax
  /// ("permitted;DNS:tcp.example,excluded;DNS:evil.tcp.example"); empty: none.
  std::string name_constraints{};
  KeyKind key = KeyKind::kP256;
};

/// A self-signed CA with an EC P-256 key, valid from an hour ago for a day.
/// Construction cannot fail short of OpenSSL itself failing, in which case the
/// process aborts with a message: no test can run without it.
class TestCA {
 public:
  TestCA();
  /// The same with a key of the given kind.
  explicit TestCA(KeyKind key);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  /// The CA certificate in PEM form.
  const std::string& CertPem() const { return cert_pem_; }
  /// The CA key in PEM form (unencrypted).
  const std::string& KeyPem() const { return key_pem_; }

  /// A server certificate signed by this CA for `names`: DNS names (wildcards
  /// such as "*.tcp.brenvo.io" included) or IP literals, which become IP
  /// subject-alternative names. The first name is also the common name.
  CertifiedKey Issue(const std::vector<std::string>& names) const;

  /// The same, but expired: valid from two days ago until an hour ago.
  CertifiedKey IssueExpired(const std::vector<std::string>& names) const;

  /// A certificate signed by this CA as `options` describe it.
  CertifiedKey IssueWith(const CertOptions& options) const;

  /// A CA certified by this one, which may certify servers only; what it
  /// issues carries the intermediates up to this CA.
  std::unique_ptr<TestCA> NewIntermediate() const;
  /// The same, as `options` describe it.
  std::unique_ptr<TestCA> NewIntermediate(const CaOptions& options) const;

  /// A trust store holding only this CA, in the form proxy::Config::RootCAs takes.
  std::shared_ptr<X509_STORE> TrustStore() const;

  /// Writes the CA certificate as `dir`/"ca.pem" (for SSL_CERT_FILE) and
  /// returns its path; aborts when the file cannot be written.
  std::filesystem::path WriteCertFile(const std::filesystem::path& dir) const;

  /// Loads a CA from PEM texts (as written by CertPem and KeyPem); aborts on
  /// malformed input.
  static std::unique_ptr<TestCA> FromPem(const std::string& cert_pem, const std::string& key_pem);

 private:
  struct Loaded {};
  TestCA(Loaded, const std::string& cert_pem, const std::string& key_pem);
  CertifiedKey issue(const CertOptions& options, long valid_from, long valid_until) const;

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string cert_pem_;
  std::string key_pem_;
  std::string chain_pem_;  // the intermediates from this CA up, empty for a root
};

/// A trust store holding only the first certificate of `certified` (which
/// need not be a CA): an anchor that OpenSSL accepts as one only with
/// X509_V_FLAG_PARTIAL_CHAIN.
std::shared_ptr<X509_STORE> TrustStoreOf(const CertifiedKey& certified);

/// A fresh directory under the system's temporary directory, removed with
/// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Writes `text` to `path`, aborting on failure (fixture set-up, not a test outcome).
void WriteFileOrDie(const std::filesystem::path& path, const std::string& text);

/// The whole content of `path`, aborting on failure.
std::string ReadFileOrDie(const std::filesystem::path& path);

}  // namespace brenvo::testsupport
