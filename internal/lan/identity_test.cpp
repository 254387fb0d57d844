/*
 * Tests loading of an identity and the comparison of pins, using freshly generated certificates.
 * FixedPair takes the place of the store, which lets a test supply mismatched or unreadable PEM
 * texts. The accepted and refused cases both go through the public functions.
 */
#include "internal/lan/identity.h"

#include <gtest/gtest.h>

#include "internal/teamchat/lan_cert.h"

namespace quorel::lan {
namespace {

// Returns copies of its strings, so it can be asked repeatedly, and does not check that they
// match.
class FixedPair final : public LANKeyStore {
 public:
  FixedPair(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {}
  base::Result<std::pair<std::string, std::string>> GetOrCreateLANCert() override {
    return std::pair(cert_, key_);
  }
  std::string cert_, key_;
};

// value() throws if generation fails, which fails the test during its setup.
teamchat::LANCertificate NewCert() {
  return teamchat::NewLANCertificate(std::chrono::system_clock::now()).value();
}

TEST(LANIdentityTest, LoadsThePairAndFingerprintsTheKey) {
  auto pair = NewCert();
  FixedPair keys(pair.cert_pem, pair.key_pem);
  auto id = LoadOrCreateLANIdentity(keys);
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_TRUE(IsFingerprint(id->fingerprint));
  EXPECT_EQ(id->fingerprint, FingerprintOfCert(id->leaf_der));
}

// The certificate is made as of 3000 days ago, a little over eight years, to show that loading
// does not depend on the date.
TEST(LANIdentityTest, ExpiredCertificateStillLoads) {
  auto pair = teamchat::NewLANCertificate(std::chrono::system_clock::now() -
                                          std::chrono::hours(24 * 3000))
                  .value();
  FixedPair keys(pair.cert_pem, pair.key_pem);
  EXPECT_TRUE(LoadOrCreateLANIdentity(keys));
}

// Both texts are valid PEM here, so only the key comparison can fail, and the exact message
// confirms that. The second store has an unparsable certificate and covers the earlier parsing
// step.
TEST(LANIdentityTest, KeyOfAnotherCertificateIsDamaged) {
  auto a = NewCert();
  auto b = NewCert();
  FixedPair keys(a.cert_pem, b.key_pem);
  auto id = LoadOrCreateLANIdentity(keys);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().What(), "сертификат прямого соединения повреждён: ключ не подходит к сертификату");
  FixedPair garbage("not pem", a.key_pem);
  EXPECT_FALSE(LoadOrCreateLANIdentity(garbage));
}

TEST(LANIdentityTest, DifferentKeysGiveDifferentFingerprints) {
  auto a = NewCert();
  auto b = NewCert();
  FixedPair ka(a.cert_pem, a.key_pem), kb(b.cert_pem, b.key_pem);
  EXPECT_NE(LoadOrCreateLANIdentity(ka)->fingerprint, LoadOrCreateLANIdentity(kb)->fingerprint);
}

// The accepted pin is upper-case with blanks around it, so trimming and case folding are both
// needed. The refused ones are one character short, one too long, the right length with other
// content, and empty.
TEST(LANIdentityTest, VerifyLANPinNormalisesTheExpectedValue) {
  auto pair = NewCert();
  FixedPair keys(pair.cert_pem, pair.key_pem);
  auto id = LoadOrCreateLANIdentity(keys).value();
  std::string upper = id.fingerprint;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_TRUE(VerifyLANPin(id.leaf_der, "  " + upper + "\n"));
  EXPECT_TRUE(VerifyLANPin(id.leaf_der, id.fingerprint));
  for (std::string bad : {id.fingerprint.substr(0, 63), id.fingerprint + "0", std::string(64, 'a'),
                          std::string()}) {
    auto r = VerifyLANPin(id.leaf_der, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kLANPinMismatch));
  }
  // Neither input yields a fingerprint, so both must fail even against the correct pin.
  EXPECT_FALSE(VerifyLANPin("", id.fingerprint));
  EXPECT_FALSE(VerifyLANPin("garbage", id.fingerprint));
}

}  // namespace
}  // namespace quorel::lan
