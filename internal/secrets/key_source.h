#pragma once
// KeySource: where the per-user key that protects stored secrets lives. The
// key is 32 random bytes, created on first use and the same on every later
// call. Implementations are thread-safe.

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::secrets {

// Bytes of the key (AES-256).
inline constexpr size_t kKeyBytes = 32;

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The key, created when there is none yet.
  virtual base::Result<std::string> Key(const base::Context& ctx) = 0;
  // Where the key is kept, for log lines ("key file /…", "Secret Service").
  virtual std::string Describe() const = 0;
};

// A key in a file of its own (mode 0600, its folder created 0700). Two
// processes creating it at once agree on one key. A file of the wrong size or
// readable by others is refused rather than used.
std::unique_ptr<KeySource> NewKeyFile(std::filesystem::path path);

// The key kept by the desktop's Secret Service (libsecret), as a password
// item of the schema "org.quorel.SecretKey". Fails when the session offers no
// Secret Service.
std::unique_ptr<KeySource> NewSecretServiceKey();

// Whether the session has a D-Bus session bus a Secret Service could answer on.
bool SessionBusAvailable();

// The user's key source: an existing key file in `user_dir` keeps being used;
// otherwise the Secret Service when the session offers one and it answers;
// otherwise a new key file "secret.key" in `user_dir`.
std::unique_ptr<KeySource> DefaultKeySource(const std::filesystem::path& user_dir);

}  // namespace quorel::secrets
