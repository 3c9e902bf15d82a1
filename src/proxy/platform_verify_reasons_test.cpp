#include "proxy/platform_verify_reasons_win32.h"

#include <wincrypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <optional>
#include <string>

namespace brenvo::proxy {
namespace {

using testing::HasSubstr;

// The statuses the gateway tests meet, and the alert each must send.
TEST(RefusalForPolicyError, NamesTheStatusesAGatewayEarnsWithTheirAlert) {
  struct Case {
    HRESULT status;
    std::string reason;
    int x509_error;
  };
  const Case cases[] = {
      {CERT_E_UNTRUSTEDROOT, "the certificate chain was issued by an authority that is not trusted",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {CERT_E_CHAINING, "the certificate chain could not be built to a trusted root authority",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {CERT_E_EXPIRED, "the certificate has expired or is not yet valid", X509_V_ERR_CERT_HAS_EXPIRED},
      {CERT_E_CN_NO_MATCH, "the certificate's name does not match the host name", X509_V_ERR_HOSTNAME_MISMATCH},
      {TRUST_E_EXPLICIT_DISTRUST, "the certificate is explicitly distrusted", X509_V_ERR_CERT_REJECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const ChainRefusal refusal = RefusalForPolicyError(static_cast<DWORD>(c.status));
    EXPECT_EQ(refusal.reason, c.reason);
    EXPECT_EQ(refusal.x509_error, c.x509_error);
  }
}

TEST(RefusalForPolicyError, OtherStatusesInWindowsOwnWordsOrAsANumber) {
  // Windows' sentence, as a reason after a colon: no capital, period or line break.
  const ChainRefusal worded = RefusalForPolicyError(ERROR_ACCESS_DENIED);
  ASSERT_THAT(worded.reason, HasSubstr("denied"));
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(worded.reason.front()))) << worded.reason;
  EXPECT_EQ(worded.reason.find_first_of("\r\n"), std::string::npos) << worded.reason;
  EXPECT_NE(worded.reason.back(), '.') << worded.reason;
  EXPECT_EQ(worded.x509_error, X509_V_ERR_APPLICATION_VERIFICATION);

  const ChainRefusal unknown = RefusalForPolicyError(0x800bffffu);
  EXPECT_EQ(unknown.reason, "error 0x800bffff");
  EXPECT_EQ(unknown.x509_error, X509_V_ERR_APPLICATION_VERIFICATION);
}

TEST(RefusalForTrustStatus, TheGravestFatalBitDecidesAndHarmlessBitsPass) {
  const std::string kOutsideConstraints = "a certificate's name is outside its issuer's name constraints";
  struct Case {
    const char* name;
    DWORD status;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"trusted", CERT_TRUST_NO_ERROR, std::nullopt},
      {"only harmless bits", CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN, std::nullopt},
      {"ends below any root", CERT_TRUST_IS_PARTIAL_CHAIN,
       "the certificate chain could not be built to a trusted root authority"},
      {"expired under an untrusted root", CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_UNTRUSTED_ROOT,
       "the certificate chain was issued by an authority that is not trusted"},
      {"forged and expired", CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_SIGNATURE_VALID,
       "the signature of a certificate in the chain is not valid"},
      {"distrusted", CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_PARTIAL_CHAIN,
       "the certificate is explicitly distrusted"},
      {"invalid name constraints", CERT_TRUST_INVALID_NAME_CONSTRAINTS, kOutsideConstraints},
      {"name not permitted", CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, kOutsideConstraints},
      {"name excluded", CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, kOutsideConstraints},
      {"constraint not supported", CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, kOutsideConstraints},
      {"constraint not defined", CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT, kOutsideConstraints},
      {"invalid extension", CERT_TRUST_INVALID_EXTENSION,
       "a certificate in the chain has a critical extension that is not understood"},
      {"invalid policy constraints", CERT_TRUST_INVALID_POLICY_CONSTRAINTS,
       "the certificate is not valid for the policies of its chain"},
      {"excluded name under a bad signature",
       CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT | CERT_TRUST_IS_NOT_SIGNATURE_VALID,
       "the signature of a certificate in the chain is not valid"},
      {"expired and excluded", CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
       kOutsideConstraints},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ChainRefusal> refusal = RefusalForTrustStatus(c.status);
    ASSERT_EQ(refusal.has_value(), c.reason.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->reason, *c.reason);
    }
  }
}

}  // namespace
}  // namespace brenvo::proxy
