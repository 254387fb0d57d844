/*
 * Encrypts and decrypts stored secrets with AES-256-GCM through OpenSSL's EVP interface. Seal and
 * Open both take the key from KeyOnce, which loads it from the key source and caches it under the
 * mutex; the cipher work then runs outside the lock on a private copy. Both sides share one byte
 * layout, a 12-byte nonce, the ciphertext and a 16-byte tag, carried as base64 behind the mark, so
 * a change to one side needs the same change to the other.
 */
#include "internal/secrets/secret_box.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "internal/apppaths/apppaths.h"
#include "internal/base/base64.h"
#include "internal/base/random.h"

namespace quorel::secrets {
namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CipherCloser {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherHandle = std::unique_ptr<EVP_CIPHER_CTX, CipherCloser>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// One message serves bad base64, short input and a failed tag check alike; it names the label and
// carries nothing of the value.
base::Error Damaged(std::string_view label) {
  return base::MakeError(base::kInvalidArgument,
                         "secret {}: the protected value cannot be opened (damaged, or "
                         "protected under another key)",
                         label);
}

}  // namespace

bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

SecretBox::SecretBox(std::unique_ptr<KeySource> keys) : keys_(std::move(keys)) {}

// The lock is held across the load, so concurrent first callers wait for one load. A failure
// leaves key_ empty, and the next call asks the source again.
base::Result<std::string> SecretBox::KeyOnce(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (key_.empty()) {
    QUOREL_ASSIGN_OR_RETURN(std::string key, keys_->Key(ctx));
    // Checked before caching, because EVP takes a bare pointer and reads 32 bytes for AES-256
    // whatever the string's length.
    if (key.size() != kKeyBytes) {
      return base::Fail(base::kInternal, "secret key from {} has {} bytes, want {}",
                        keys_->Describe(), key.size(), kKeyBytes);
    }
    key_ = std::move(key);
  }
  // A copy, so callers can wipe theirs without wiping the cached key.
  return key_;
}

base::Result<std::string> SecretBox::Seal(const base::Context& ctx, std::string_view plain,
                                          std::string_view label) {
  // Returns before the key is asked for, so saving a blank setting creates no key.
  if (plain.empty()) return std::string();
  QUOREL_ASSIGN_OR_RETURN(std::string key, KeyOnce(ctx));
  // GCM adds no padding, so all three parts are written in place: a 10-byte secret takes 12 + 10 +
  // 16 = 38 bytes.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  base::RandomBytes(std::span(reinterpret_cast<uint8_t*>(out.data()), kNonceBytes));
  CipherHandle c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce. The label goes in with a null
  // output, which makes it additional authenticated data, covered by the tag but not stored. The
  // tag can be read only after Final.
  bool ok = c != nullptr &&
            EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, Bytes(key), Bytes(out)) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, Bytes(label),
                              static_cast<int>(label.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), Bytes(out) + kNonceBytes, &len, Bytes(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), Bytes(out) + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                Bytes(out) + kNonceBytes + plain.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return base::Fail(base::kInternal, "secret {}: encryption failed", label);
  return std::string(kSealedPrefix) + base::EncodeBase64(out);
}

base::Result<std::string> SecretBox::Open(const base::Context& ctx, std::string_view stored,
                                          std::string_view label) {
  // Comes before the key is loaded, so clear values stay readable even when the key source fails.
  if (!IsSealed(stored)) return std::string(stored);
  auto raw = base::DecodeBase64(stored.substr(kSealedPrefix.size()));
  // A sealed value holds at least 28 bytes; without this check the subtraction for text_len could
  // wrap around. 38 raw bytes leave 10 of text.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return Damaged(label);
  QUOREL_ASSIGN_OR_RETURN(std::string key, KeyOnce(ctx));
  const size_t text_len = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(text_len, '\0');
  CipherHandle c(EVP_CIPHER_CTX_new());
  int len = 0;
  std::string tag = raw->substr(kNonceBytes + text_len);
  // Mirrors Seal. The expected tag must be set before Final, which compares it; until Final
  // succeeds, plain holds unverified bytes.
  bool ok = c != nullptr &&
            EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, Bytes(key), Bytes(*raw)) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, Bytes(label),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), Bytes(plain), &len, Bytes(*raw) + kNonceBytes,
                              static_cast<int>(text_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), Bytes(plain) + len, &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Damaged(label);
  }
  return plain;
}

SecretBox& UserSecretBox() {
  // A function-local static is initialised once, even when several threads arrive together.
  static SecretBox box(DefaultKeySource(apppaths::UserDir()));
  return box;
}

}  // namespace quorel::secrets
