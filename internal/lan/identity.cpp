/*
 * Loads the certificate and key from a key store, checks that they belong together, and computes
 * and compares key fingerprints. LoadOrCreateLANIdentity and VerifyLANPin both use
 * FingerprintOfCert, so an identity's own fingerprint and the one checked against a pin are
 * derived the same way. OpenSSL objects are held in owning pointers, while buffers that OpenSSL
 * allocates are released by hand.
 */
#include "internal/lan/identity.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "internal/base/digest.h"
#include "internal/base/text.h"

namespace quorel::lan {
namespace {

// These deleters let unique_ptr release OpenSSL objects on each early return.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// OpenSSL keeps a per-thread error queue; clearing it stops a failure handled here from being
// mistaken for one of a later call on the same thread.
base::Error Damaged(std::string_view cause) {
  ERR_clear_error();
  return base::Error::WithCause(
      fmt::format("сертификат прямого соединения повреждён: {}", cause), base::Error(std::string(cause)));
}

}  // namespace

bool IsFingerprint(std::string_view fp) {
  if (fp.size() != 64) return false;
  for (char c : fp) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Only the public key structure is hashed, so a new certificate for the same key keeps its
// fingerprint.
std::string FingerprintOfCert(std::string_view cert_der) {
  // d2i_X509 advances the pointer it is given, so it gets this local one.
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert) {
    ERR_clear_error();
    return "";
  }
  unsigned char* spki = nullptr;
  // Because spki is null, OpenSSL allocates the buffer, which must be freed with OPENSSL_free
  // after hashing. The X509_PUBKEY still belongs to the certificate and is not freed separately.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (n <= 0) {
    ERR_clear_error();
    return "";
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(n), digest);
  OPENSSL_free(spki);
  return base::LowerHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

base::Result<> VerifyLANPin(std::string_view cert_der, std::string_view want) {
  if (cert_der.empty()) return base::Error(kLANPinMismatch);
  const std::string got = FingerprintOfCert(cert_der);
  const std::string norm = base::ToLowerAscii(base::TrimSpace(want));
  // An empty `got` means the bytes were not a certificate; without that test an empty pin would
  // match it. The equal lengths also keep norm[i] in range below.
  if (got.empty() || got.size() != norm.size()) return base::Error(kLANPinMismatch);
  unsigned char diff = 0;
  // Differences are gathered with OR over the whole length, so the running time does not tell
  // where the first mismatch is.
  for (size_t i = 0; i < got.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ norm[i]);
  }
  if (diff != 0) return base::Error(kLANPinMismatch);
  return base::Ok();
}

base::Result<LANIdentity> LoadOrCreateLANIdentity(LANKeyStore& keys) {
  QUOREL_ASSIGN_OR_RETURN(auto pair, keys.GetOrCreateLANCert());
  LANIdentity id;
  id.cert_pem = std::move(pair.first);
  id.key_pem = std::move(pair.second);

  // A memory BIO reads the caller's buffer without copying it, so the PEM strings in `id` must
  // stay unchanged while the BIOs are being read.
  std::unique_ptr<BIO, BioFree> cert_bio(
      BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size())));
  std::unique_ptr<BIO, BioFree> key_bio(
      BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size())));
  if (!cert_bio || !key_bio) return Damaged("нет памяти");
  std::unique_ptr<X509, X509Free> leaf(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Damaged("сертификат не разобран");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Damaged("ключ не разобран");
  // Both halves can parse and still come from different pairs, so the key is compared with the
  // certificate's public key.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return Damaged("ключ не подходит к сертификату");
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf.get(), &der);
  if (n <= 0) return Damaged("сертификат не кодируется");
  id.leaf_der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  id.fingerprint = FingerprintOfCert(id.leaf_der);
  if (id.fingerprint.empty()) return Damaged("сертификат не разобран");
  return id;
}

}  // namespace quorel::lan
