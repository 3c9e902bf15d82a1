/*
 * Turns Windows' chain errors into a reason for people and an OpenSSL error code, returned
 * together as a ChainRefusal. A policy status is looked up in a table of prepared wordings. Trust
 * status bits are first reduced to one such status and then take the same lookup, so a condition
 * reads the same whichever way Windows reported it. A status missing from the table gets the
 * system's message text, or its number in hexadecimal if there is no usable text.
 */
#include "proxy/platform_verify_reasons_win32.h"

#include <wincrypt.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <string_view>

#include "base/text.h"

namespace brenvo::proxy {
namespace {

struct KnownStatus {
  // A signed HRESULT, while callers hand over an unsigned DWORD, so the lookup casts it before
  // comparing.
  HRESULT status;
  const char* reason;
  int x509_error;
};

// What a gateway's chain can earn, in words close to Windows' own but in the
// form of the daemon's other reasons.
constexpr KnownStatus kKnownStatuses[] = {
    {CERT_E_UNTRUSTEDROOT, "the certificate chain was issued by an authority that is not trusted",
     X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    {CERT_E_CHAINING, "the certificate chain could not be built to a trusted root authority",
     X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    {CERT_E_UNTRUSTEDCA, "a certification authority in the chain is not trusted", X509_V_ERR_CERT_UNTRUSTED},
    {TRUST_E_EXPLICIT_DISTRUST, "the certificate is explicitly distrusted", X509_V_ERR_CERT_REJECTED},
    {CERT_E_EXPIRED, "the certificate has expired or is not yet valid", X509_V_ERR_CERT_HAS_EXPIRED},
    {CERT_E_CN_NO_MATCH, "the certificate's name does not match the host name", X509_V_ERR_HOSTNAME_MISMATCH},
    {CERT_E_WRONG_USAGE, "the certificate is not valid for server authentication", X509_V_ERR_INVALID_PURPOSE},
    {CRYPT_E_REVOKED, "the certificate was revoked by its issuer", X509_V_ERR_CERT_REVOKED},
    {CERT_E_REVOKED, "the certificate was revoked by its issuer", X509_V_ERR_CERT_REVOKED},
    {CRYPT_E_REVOCATION_OFFLINE, "the certificate's revocation status cannot be checked: the server is offline",
     X509_V_ERR_UNABLE_TO_GET_CRL},
    {CRYPT_E_NO_REVOCATION_CHECK, "the certificate's revocation status cannot be checked",
     X509_V_ERR_UNABLE_TO_GET_CRL},
    {TRUST_E_CERT_SIGNATURE, "the signature of a certificate in the chain is not valid",
     X509_V_ERR_CERT_SIGNATURE_FAILURE},
    {TRUST_E_BASIC_CONSTRAINTS, "a certificate in the chain may not act as a certification authority",
     X509_V_ERR_INVALID_CA},
    {CERT_E_CRITICAL, "a certificate in the chain has a critical extension that is not understood",
     X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION},
    {CERT_E_INVALID_NAME, "a certificate's name is outside its issuer's name constraints",
     X509_V_ERR_PERMITTED_VIOLATION},
    {CERT_E_INVALID_POLICY, "the certificate is not valid for the policies of its chain",
     X509_V_ERR_INVALID_POLICY_EXTENSION},
};

// Links one trust status bit to a status that has its own row in kKnownStatuses. Keep it so when
// adding a bit, or its refusal falls through to the system's message text.
struct FatalBit {
  DWORD bit;
  HRESULT status;
};

// Gravest first: a forged or distrusted certificate matters more than a
// missing root, and that more than a date.
constexpr FatalBit kFatalBits[] = {
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
    {CERT_TRUST_IS_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST},
    {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
    {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
    {CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
    // A CA reaching past its name constraints, or constraints the engine
    // cannot apply: OpenSSL refuses both, and so does Windows' own policy
    // (Wine's does not, which is why the bits are read here).
    {CERT_TRUST_INVALID_NAME_CONSTRAINTS, CERT_E_INVALID_NAME},
    {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, CERT_E_INVALID_NAME},
    {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, CERT_E_INVALID_NAME},
    {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, CERT_E_INVALID_NAME},
    {CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT, CERT_E_INVALID_NAME},
    {CERT_TRUST_INVALID_EXTENSION, CERT_E_CRITICAL},
    {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, CERT_E_INVALID_POLICY},
    {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
};

// Converts in two passes: the first call only measures, the second fills a string of that size.
// The length is passed explicitly, so the view needs no terminating null and none is counted in
// the result. Empty text returns early because WideCharToMultiByte treats a length of 0 as an
// error.
std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  // If measuring fails, the string stays empty and the second call gets a buffer size of 0, so it
  // writes nothing.
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string windowsWords(DWORD error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function allocates the text itself and stores the pointer in `text`,
  // hence the cast of its address; the buffer must go back through LocalFree. IGNORE_INSERTS
  // leaves placeholders such as %1 as they are, since no arguments are supplied for them.
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The words are converted into a string of their own before the buffer is freed. On failure
  // `text` is still null, which LocalFree accepts.
  std::string words = n > 0 && text != nullptr ? ReasonFromSentence(toUtf8(std::wstring_view(text, n))) : "";
  ::LocalFree(text);
  if (!words.empty()) return words;
  char number[32];
  // Padded to eight digits, so 5 gives "error 0x00000005": 16 characters and a null, well within
  // the buffer.
  std::snprintf(number, sizeof number, "error 0x%08lx", static_cast<unsigned long>(error));
  return number;
}

}  // namespace

// Also receives GetLastError values from calls that failed outright, so an error that is no
// certificate status at all is normal here and ends in the fallback below.
ChainRefusal RefusalForPolicyError(DWORD error) {
  for (const KnownStatus& known : kKnownStatuses) {
    if (static_cast<DWORD>(known.status) == error) return {known.reason, known.x509_error};
  }
  return {windowsWords(error), X509_V_ERR_APPLICATION_VERIFICATION};
}

std::optional<ChainRefusal> RefusalForTrustStatus(DWORD error_status) {
  for (const FatalBit& fatal : kFatalBits) {
    // The first matching row decides, so the table's order is the ranking: a chain with both an
    // untrusted root and an expired certificate is reported as untrusted. Bits without a row, such
    // as an unknown revocation status, do not cause a refusal here.
    if ((error_status & fatal.bit) != 0) return RefusalForPolicyError(static_cast<DWORD>(fatal.status));
  }
  return std::nullopt;
}

}  // namespace brenvo::proxy
