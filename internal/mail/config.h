#pragma once
// Config: the user's SMTP settings, kept in "smtp.json" of the per-user
// folder, or of the mail root's state folder when the workspace's
// configuration is trusted; the password is sealed by the secrets module into
// a file of the per-user folder, never written into "smtp.json". Load and Save
// run on the caller's thread and read or write whole files, each opened
// beneath its folder without following links.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::secrets {
class SecretBox;
}  // namespace quorel::secrets

namespace quorel::mail {

struct Config {
  std::string provider{};  // the preset chosen in the settings; not used for sending
  std::string host{};
  int64_t port = 0;     // 0 means 587
  bool secure = false;  // implicit TLS from the first byte
  std::string user{};   // the login, an e-mail address
  std::string pass{};
  std::string from{};  // empty means the login
  std::string from_name{};

  // Trims host and user, fills in port 587 and the sender, and fails with the
  // message of the first missing setting.
  base::Result<> Valid();
};

// Where the settings and their password live.
struct Storage {
  std::filesystem::path workspace{};      // the workspace root
  secrets::SecretBox* box = nullptr;      // seals the password
  std::filesystem::path password_file{};  // sealed passwords by settings path
  // A workspace may come from someone else: its own settings (and a password
  // written there in clear) are used only when its configuration is trusted.
  bool workspace_trusted = false;
  // The user's own settings' folder; empty: the per-user folder.
  std::filesystem::path user_dir{};
};
// The workspace root of the process, the user's secret box and
// "smtp-passwords.json" in the per-user folder; the workspace untrusted.
Storage DefaultStorage();

// The nearest folder from the workspace upward that holds ".quorel" or a
// "mailing" folder with "registry.json"; the workspace itself when none.
std::filesystem::path FindRoot(const std::filesystem::path& workspace);
// The workspace's own settings file: FindRoot / ".quorel" / "smtp.json".
std::filesystem::path ConfigPath(const std::filesystem::path& workspace);
// The settings file in use: the workspace's when it is trusted, else
// "smtp.json" of the user's own folder.
std::filesystem::path ConfigPath(const Storage& storage);
// Why the workspace's own settings file is not used, in Russian for the page;
// nullopt when the workspace is trusted or has no such file.
std::optional<std::string> IgnoredWorkspaceSettings(const Storage& storage);

// The stored settings with their password, or nullopt when there is no
// settings file. A file that cannot be read or decoded is an error; a
// password written in clear by an earlier version is read as it is.
base::Result<std::optional<Config>> Load(const base::Context& ctx, const Storage& storage);
// Checks the settings (Valid, which completes them), seals the password and
// writes "smtp.json" with an empty "pass" (mode 0600 when new).
base::Result<> Save(const base::Context& ctx, const Storage& storage, Config& cfg);

}  // namespace quorel::mail
