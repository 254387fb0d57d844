#pragma once
// SecretBox: protects secrets stored at rest (provider keys, passwords,
// tokens) with AES-256-GCM under the per-user key of a KeySource. A protected
// value is text marked with kSealedPrefix; a value without the mark is an old
// clear value and is read as it is, so the next save protects it. Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/secrets/key_source.h"

namespace quorel::secrets {

// The mark of a protected value: "qsec1:" + base64(nonce ‖ ciphertext ‖ tag).
inline constexpr std::string_view kSealedPrefix = "qsec1:";

bool IsSealed(std::string_view stored);

class SecretBox {
 public:
  explicit SecretBox(std::unique_ptr<KeySource> keys);
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // The protected form of `plain`, bound to `label` (the setting's name), so a
  // value moved to another setting no longer opens. An empty value stays
  // empty. Fails only when the key cannot be had.
  base::Result<std::string> Seal(const base::Context& ctx, std::string_view plain,
                                 std::string_view label);
  // The clear text of a stored value: a value without the mark as it is; a
  // marked one decrypted. A damaged value, another label or another key is
  // kInvalidArgument; the message never contains the value.
  base::Result<std::string> Open(const base::Context& ctx, std::string_view stored,
                                 std::string_view label);

  std::string Describe() const { return keys_->Describe(); }

 private:
  base::Result<std::string> KeyOnce(const base::Context& ctx);

  std::unique_ptr<KeySource> keys_;
  std::mutex mu_;
  std::string key_;  // guarded by mu_; empty until first loaded
};

// The process-wide box over DefaultKeySource(apppaths::UserDir()), made on
// first use.
SecretBox& UserSecretBox();

}  // namespace quorel::secrets
