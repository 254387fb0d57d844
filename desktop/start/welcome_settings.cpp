/*
 * Loads and rewrites a small per-user JSON settings file. Loading is lenient: LoadWelcomeConfig
 * returns a default record when the file can't be read or used. Rewriting is stricter and runs in
 * three steps: ReadObject fetches the whole object, the caller changes its own keys, and
 * WriteObject replaces the file. Passing the whole object through is what keeps keys the code
 * doesn't know.
 */
#include "desktop/start/welcome_settings.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/apppaths/apppaths.h"
#include "internal/base/file.h"
#include "internal/base/json.h"

namespace quorel::desktop {
namespace {

// 1 << 20 is 1048576 bytes, the read limit used for loading and for rewriting.
constexpr size_t kMaxWelcomeBytes = 1 << 20;

// The file as a JSON object for a rewrite: missing, null, or not an object
// gives an empty object; other read failures are errors.
base::Result<nlohmann::json> ReadObject(const std::filesystem::path& path) {
  if (path.empty()) return nlohmann::json::object();
  base::Result<std::string> text = base::ReadFile(base::InStateFolder(path), kMaxWelcomeBytes);
  if (!text) {
    // Only a missing file counts as a fresh start. Other read errors go back to the caller,
    // because writing on from an empty object would drop the keys of a file that exists but
    // couldn't be read.
    if (text.error().Is(base::kNotFound)) return nlohmann::json::object();
    return base::Error::WithCause(
        fmt::format("workspace: прочитать {}: {}", path.string(), text.error().What()),
        text.error());
  }
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, broken JSON comes back as a discarded value. It is treated as empty, so
  // the next write replaces text such as "{not json" with the new keys alone.
  if (v.is_discarded() || !v.is_object()) return nlohmann::json::object();
  return v;
}

base::Result<> WriteObject(const std::filesystem::path& path, const nlohmann::json& object) {
  base::JsonWriter w(base::JsonOptions{.escape_html = false, .prefix = "", .indent = "  "});
  w.Value(object);
  std::string text = w.Take() + "\n";
  // The per-user folder is the user's alone from its first moment.
  if (base::Result<> made = apppaths::MakePrivateFolder(path.parent_path()); !made) {
    return base::Fail("workspace: создать {}: {}", path.parent_path().string(),
                      made.error().What());
  }
  // Beneath the per-user folder: a link at the name is replaced, not followed.
  base::Result<> written = base::WriteFileAtomic(base::InStateFolder(path), text, 0644);
  if (!written) {
    return base::Error::WithCause(
        fmt::format("workspace: записать {}: {}", path.string(), written.error().What()),
        written.error());
  }
  return base::Ok();
}

// Absent, null and non-string values all give an empty string here, so type errors must be caught
// before this call, as LoadWelcomeConfig does.
std::string StringField(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::filesystem::path UserFolder() {
  std::optional<std::filesystem::path> config = apppaths::UserConfigDir();
  if (!config) return {};
  return *config / "quorel";
}

std::filesystem::path WelcomePath() {
  std::filesystem::path folder = UserFolder();
  return folder.empty() ? folder : folder / "welcome.json";
}

std::filesystem::path DefaultDbPath() {
  std::filesystem::path folder = UserFolder();
  if (folder.empty()) return "quorel.db";
  return folder / "quorel.db";
}

// Fields are filled only after every type check has passed, so an early return hands back pure
// defaults and not a half-filled record. For example, {"lang":"en","effects":5} gives an empty
// lang too.
WelcomeConfig LoadWelcomeConfig(const std::filesystem::path& path) {
  WelcomeConfig c;
  if (path.empty()) return c;
  base::Result<std::string> text = base::ReadFile(path, kMaxWelcomeBytes);
  if (!text) return c;
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return c;
  // A key of the wrong type makes the whole record empty, as a failed decode does.
  for (const char* key : {"effects", "lang", "workspace", "workspace_moved_from"}) {
    auto it = v.find(key);
    if (it != v.end() && !it->is_string() && !it->is_null()) return c;
  }
  auto chosen = v.find("workspace_chosen");
  // A null passes as "not set" and ends up as false below.
  if (chosen != v.end() && !chosen->is_boolean() && !chosen->is_null()) return c;
  c.effects = StringField(v, "effects");
  c.lang = StringField(v, "lang");
  c.workspace = StringField(v, "workspace");
  c.workspace_moved_from = StringField(v, "workspace_moved_from");
  c.workspace_chosen = chosen != v.end() && chosen->is_boolean() && chosen->get<bool>();
  return c;
}

base::Result<> WriteWorkspaceChoiceAt(const std::filesystem::path& path, const std::string& folder,
                                      const std::string& moved_from, bool chosen) {
  // Both arguments are checked before the file is read, so a refused call leaves it as it was.
  if (folder.empty())
    return base::Fail(base::kInvalidArgument, "workspace: пустой путь рабочей папки");
  if (path.empty()) {
    return base::Fail(base::kUnavailable,
                      "workspace: папка настроек пользователя недоступна — некуда сохранить "
                      "выбор папки");
  }
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json object, ReadObject(path));
  object["workspace"] = folder;
  object["workspace_chosen"] = chosen;
  // Without a source folder the key is erased, so an ordinary choice also ends the notice of an
  // earlier move.
  if (moved_from.empty()) {
    object.erase("workspace_moved_from");
  } else {
    object["workspace_moved_from"] = moved_from;
  }
  return WriteObject(path, object);
}

base::Result<> ClearWorkspaceMovedFromAt(const std::filesystem::path& path) {
  if (path.empty()) {
    return base::Fail(base::kUnavailable,
                      "workspace: папка настроек пользователя недоступна — некуда сохранить "
                      "настройку");
  }
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json object, ReadObject(path));
  // A file with invalid JSON reads as an empty object, so it takes this exit as well and is not
  // rewritten.
  if (!object.contains("workspace_moved_from")) return base::Ok();
  object.erase("workspace_moved_from");
  return WriteObject(path, object);
}

}  // namespace quorel::desktop
