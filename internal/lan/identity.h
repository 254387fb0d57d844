#pragma once
// The installation's identity on the local network: its self-signed
// certificate and key (made once by the team-chat store) and the certificate
// fingerprint that peers pin. Immutable after loading; safe on any thread.

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/teamchat/store.h"

namespace quorel::lan {

using teamchat::kLANPinMismatch;

// Where the identity's PEM pair comes from; the team-chat store is one.
class LANKeyStore {
 public:
  virtual ~LANKeyStore() = default;
  // The certificate and private key as PEM texts, made on first use.
  virtual base::Result<std::pair<std::string, std::string>> GetOrCreateLANCert() = 0;
};

// The team-chat store as key store.
class StoreKeyStore final : public LANKeyStore {
 public:
  explicit StoreKeyStore(teamchat::Store& store) : store_(store) {}
  base::Result<std::pair<std::string, std::string>> GetOrCreateLANCert() override {
    return store_.GetOrCreateLANCert();
  }

 private:
  teamchat::Store& store_;
};

struct LANIdentity {
  std::string cert_pem;  // the chain as stored (one certificate)
  std::string key_pem;   // its private key
  std::string leaf_der;  // the first certificate, DER
  std::string fingerprint;
};

// Errors: the key store's unchanged; "сертификат прямого соединения
// повреждён: %w" when the pair does not parse or the key is not the
// certificate's. Validity dates are never looked at.
base::Result<LANIdentity> LoadOrCreateLANIdentity(LANKeyStore& keys);

// Lower-case hex SHA-256 of the certificate's DER SubjectPublicKeyInfo; empty
// for bytes that are not a certificate.
std::string FingerprintOfCert(std::string_view cert_der);

// Success when the certificate's fingerprint equals `want` (trimmed, any
// case), compared without an early exit; otherwise kLANPinMismatch.
base::Result<> VerifyLANPin(std::string_view cert_der, std::string_view want);

// Whether the text is 64 hex characters (either case).
bool IsFingerprint(std::string_view fp);

}  // namespace quorel::lan
