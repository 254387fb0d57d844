/*
 * Stores SMTP settings as JSON in one file and their passwords, sealed, in another. ConfigPath
 * picks the settings file from the trust flag, and its path string then serves both as the key in
 * the password file and as part of the sealing label. Load decodes the settings and fetches the
 * password only if the file holds none; Save validates, seals, stores the password and writes the
 * settings last. Because the path is the key, a settings file moved elsewhere no longer finds its
 * password.
 */
#include "internal/mail/config.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/apppaths/apppaths.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/secrets/secret_box.h"

namespace quorel::mail {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxSettingsBytes = 1 << 20;

// Checks types but not ranges: a port of 70000 passes here and is refused later by Valid. A
// missing or null port or secure keeps its default, while "587" in quotes is an error.
base::Result<Config> Decode(std::string_view text) {
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json v, base::ParseJson(text));
  if (!v.is_object()) return base::Fail("not an object");
  Config c;
  for (auto [key, out] : {std::pair{"provider", &c.provider}, std::pair{"host", &c.host},
                          std::pair{"user", &c.user}, std::pair{"pass", &c.pass},
                          std::pair{"from", &c.from}, std::pair{"from_name", &c.from_name}}) {
    QUOREL_RETURN_IF_ERROR(base::ReadStringMember(v, key, *out));
  }
  if (auto it = v.find("port"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail("port: not an integer");
    c.port = it->get<int64_t>();
  }
  if (auto it = v.find("secure"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("secure: not a boolean");
    c.secure = it->get<bool>();
  }
  return c;
}

std::string Encode(const Config& c) {
  base::JsonWriter w(base::JsonOptions{.escape_html = false, .indent = "  "});
  w.BeginObject();
  if (!c.provider.empty()) w.Field("provider", c.provider);
  w.Field("host", c.host).Field("port", c.port);
  if (c.secure) w.Field("secure", true);
  // The password is written as an empty string whatever cfg holds, and that empty value is what
  // sends Load to the password file.
  w.Field("user", c.user).Field("pass", "").Field("from", c.from).Field("from_name", c.from_name);
  w.EndObject();
  return w.Take();
}

// Seal and Open must get the same label, so Save and Load both build it from the path ConfigPath
// returns.
std::string Label(const fs::path& config_path) { return "smtp:" + config_path.string(); }

// The sealed passwords: settings path -> "qsec1:…". Missing file: none.
base::Result<nlohmann::json> ReadPasswords(const fs::path& file) {
  auto text = base::ReadFile(base::InStateFolder(file), kMaxSettingsBytes);
  if (!text) {
    // Only a missing file counts as empty, which lets the first Save start a new one. Other errors
    // are passed on, so Save stops before replacing passwords it could not read.
    if (text.error().Is(base::kNotFound)) return nlohmann::json::object();
    return text.error();
  }
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json v, base::ParseJson(*text));
  if (!v.is_object()) return base::Fail("{}: not an object", file.string());
  return v;
}

}  // namespace

// Works on the object itself, so changes made before a failing check remain. The password and a
// given sender are not trimmed.
base::Result<> Config::Valid() {
  host = std::string(base::TrimSpace(host));
  user = std::string(base::TrimSpace(user));
  if (host.empty()) return base::Fail("укажите SMTP-сервер (например smtp.yandex.ru)");
  // Must come before the range check, which would refuse 0.
  if (port == 0) port = 587;
  if (port < 1 || port > 65535) return base::Fail("неверный порт SMTP: {}", port);
  if (user.empty()) return base::Fail("укажите e-mail (это логин для SMTP)");
  if (pass.empty())
    return base::Fail("укажите пароль от почты (для Яндекс/Google — пароль приложения)");
  if (from.empty()) from = user;
  return base::Ok();
}

Storage DefaultStorage() {
  return Storage{.workspace = apppaths::Root(),
                 .box = &secrets::UserSecretBox(),
                 .password_file = apppaths::UserDir() / "smtp-passwords.json"};
}

fs::path FindRoot(const fs::path& workspace) {
  fs::path d = workspace;
  while (!d.empty() && d != ".") {
    // With an error code these calls do not throw, and a folder that cannot be examined counts as
    // no match.
    std::error_code ec;
    if (fs::is_directory(d / ".quorel", ec)) return d;
    if (fs::exists(d / "mailing" / "registry.json", ec)) return d;
    fs::path parent = d.parent_path();
    // The parent of a root folder is itself, so without this test the walk would never end. A
    // relative path ends at the empty path instead.
    if (parent == d) break;
    d = std::move(parent);
  }
  return workspace;
}

fs::path ConfigPath(const fs::path& workspace) {
  return FindRoot(workspace) / ".quorel" / "smtp.json";
}

fs::path ConfigPath(const Storage& storage) {
  if (storage.workspace_trusted) return ConfigPath(storage.workspace);
  return (storage.user_dir.empty() ? apppaths::UserDir() : storage.user_dir) / "smtp.json";
}

std::optional<std::string> IgnoredWorkspaceSettings(const Storage& storage) {
  if (storage.workspace_trusted) return std::nullopt;
  const fs::path own = ConfigPath(storage.workspace);
  // When both paths name the same file, nothing is being ignored and there is nothing to report.
  if (own == ConfigPath(storage) || !base::Exists(base::InStateFolder(own))) return std::nullopt;
  return "Настройки почты рабочей папки (" + own.string() +
         ") не применены: папка не отмечена доверенной, а письма с ними ушли бы на сервер, "
         "указанный в чужой папке. Используются ваши собственные настройки почты.";
}

base::Result<std::optional<Config>> Load(const base::Context& ctx, const Storage& storage) {
  const fs::path path = ConfigPath(storage);
  auto text = base::ReadFile(base::InStateFolder(path), kMaxSettingsBytes);
  if (!text) {
    if (text.error().Is(base::kNotFound)) return std::optional<Config>();
    return text.error();
  }
  auto cfg = Decode(*text);
  if (!cfg) return base::Fail("{}: {}", path.string(), cfg.error().What());
  // Returns before the password file is touched, so a clear password needs no secret box.
  if (!cfg->pass.empty()) return std::optional<Config>(std::move(*cfg));  // an old clear value
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json sealed, ReadPasswords(storage.password_file));
  auto it = sealed.find(path.string());
  // With no entry, an entry that is not a string, or no box, the password stays empty and Load
  // still succeeds. An entry that fails to open is an error.
  if (it != sealed.end() && it->is_string() && storage.box != nullptr) {
    auto plain = storage.box->Open(ctx, it->get<std::string>(), Label(path));
    if (!plain) return plain.error().Wrap("smtp password");
    cfg->pass = std::move(*plain);
  }
  return std::optional<Config>(std::move(*cfg));
}

base::Result<> Save(const base::Context& ctx, const Storage& storage, Config& cfg) {
  // Runs before anything is written, so refused settings leave both files as they were. The
  // caller's cfg comes back completed.
  QUOREL_RETURN_IF_ERROR(cfg.Valid());
  if (storage.box == nullptr) return base::Fail(base::kUnavailable, "smtp password: no secret box");
  const fs::path path = ConfigPath(storage);
  QUOREL_ASSIGN_OR_RETURN(std::string sealed, storage.box->Seal(ctx, cfg.pass, Label(path)));
  // The whole object is read and one entry replaced, which keeps the passwords of other settings
  // files.
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json passwords, ReadPasswords(storage.password_file));
  passwords[path.string()] = sealed;
  QUOREL_RETURN_IF_ERROR(apppaths::MakePrivateFolder(storage.password_file.parent_path()));
  // Written before the settings: if this fails, "smtp.json" is unchanged, including a clear
  // password it may still hold.
  QUOREL_RETURN_IF_ERROR(base::WriteFileAtomic(base::InStateFolder(storage.password_file),
                                               base::ToJson(passwords), 0600));
  if (storage.workspace_trusted) {
    std::error_code ec;
    // FindRoot may have stopped at a folder that has only "mailing", so ".quorel" may not exist
    // yet.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return base::Fail("mkdir {}: {}", path.parent_path().string(), ec.message());
  } else {
    QUOREL_RETURN_IF_ERROR(apppaths::MakePrivateFolder(path.parent_path()));
  }
  return base::WriteFileAtomic(base::InStateFolder(path), Encode(cfg) + "\n", 0600);
}

}  // namespace quorel::mail
