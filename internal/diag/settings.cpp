/*
 * Works out the collector settings by laying sources over one another. ResolveDiagConfig starts
 * from the default cooldown, lets the embedded layer and then the settings file replace the URL,
 * token and profile as a set, and finally applies the environment one variable at a time. Both
 * layers pass through ParseFileConfig and Normalised, so they follow the same rules for types and
 * spaces. A layer that cannot be read or parsed drops out without an error, and the remaining
 * sources decide.
 */
#include "internal/diag/settings.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/apppaths/apppaths.h"
#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

#ifndef QUOREL_DIAG_EMBEDDED_B64
#define QUOREL_DIAG_EMBEDDED_B64 ""
#endif

namespace quorel::diag {
namespace {

// Unset and empty variables look the same to callers, so setting a variable to nothing cannot
// clear a value from a lower layer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Resolves the link Linux keeps to the running program. When that fails, the search goes on
// without the program's folders.
std::optional<std::filesystem::path> ExeDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

struct Layer {
  FileConfig c;
  base::Duration cooldown{};  // zero: none given
};

// A zero or negative cooldown_min leaves the layer's cooldown at zero, which ResolveDiagConfig
// reads as "keep the one already chosen"; 90 becomes 90 minutes.
Layer Normalised(const FileConfig& c) {
  Layer l{.c = {.url = Trimmed(c.url), .token = Trimmed(c.token), .profile = Trimmed(c.profile)}};
  if (c.cooldown_min > 0) l.cooldown = std::chrono::minutes(c.cooldown_min);
  return l;
}

std::optional<Layer> EmbeddedLayer(const SettingsPlace& place) {
  const std::string raw = Trimmed(place.embedded_b64.value_or(QUOREL_DIAG_EMBEDDED_B64));
  if (raw.empty()) return std::nullopt;
  base::Result<std::string> bytes = base::DecodeBase64(raw);
  if (!bytes) return std::nullopt;
  base::Result<FileConfig> c = ParseFileConfig(*bytes);
  if (!c) return std::nullopt;
  return Normalised(*c);
}

// A file that reads but does not parse yields no layer, and later folders are not tried, because
// DiagConfigFileInUse has already stopped at it.
std::optional<Layer> FileLayer(const SettingsPlace& place) {
  std::optional<FileInUse> in_use = DiagConfigFileInUse(place);
  if (!in_use || !in_use->config) return std::nullopt;
  return Normalised(*in_use->config);
}

}  // namespace

base::Result<FileConfig> ParseFileConfig(std::string_view bytes) {
  try {
    const nlohmann::json j = nlohmann::json::parse(bytes);
    if (!j.is_object()) return base::Fail("настройки диагностики: ожидается объект JSON");
    FileConfig c;
    auto text = [&](const char* key, std::string& out) -> base::Result<> {
      auto it = j.find(key);
      // A missing key and an explicit null both keep the field's default.
      if (it == j.end() || it->is_null()) return base::Ok();
      if (!it->is_string()) return base::Fail("настройки диагностики: {} не строка", key);
      out = it->get<std::string>();
      return base::Ok();
    };
    QUOREL_RETURN_IF_ERROR(text("url", c.url));
    QUOREL_RETURN_IF_ERROR(text("token", c.token));
    QUOREL_RETURN_IF_ERROR(text("profile", c.profile));
    if (auto it = j.find("cooldown_min"); it != j.end() && !it->is_null()) {
      if (it->is_number_integer()) {
        c.cooldown_min = it->get<int64_t>();
      } else if (it->is_number_float() && it->get<double>() == static_cast<double>(static_cast<int64_t>(it->get<double>()))) {
        // A number written as 30.0 is taken as 30, while 30.5 does not survive the round trip and
        // falls to the error below.
        c.cooldown_min = static_cast<int64_t>(it->get<double>());
      } else {
        return base::Fail("настройки диагностики: cooldown_min не целое число");
      }
    }
    return c;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("{}", e.what());
  }
}

// A key left out here keeps its default in ParseFileConfig, so an omitted profile or cooldown
// reads back as empty or 0.
std::string MarshalFileConfig(const FileConfig& c, std::string_view indent) {
  base::JsonWriter w({.escape_html = true, .indent = std::string(indent)});
  w.BeginObject().Field("url", c.url).Field("token", c.token);
  if (!c.profile.empty()) w.Field("profile", c.profile);
  if (c.cooldown_min != 0) w.Field("cooldown_min", c.cooldown_min);
  w.EndObject();
  return w.Take();
}

std::vector<std::filesystem::path> DiagConfigRoots(const SettingsPlace& place) {
  std::vector<std::filesystem::path> roots;
  if (place.workspace_trusted) roots.push_back(place.workspace.empty() ? "." : place.workspace);
  const std::optional<std::filesystem::path> exe = place.exe_dir ? place.exe_dir : ExeDir();
  if (exe && !exe->empty()) {
    roots.push_back(*exe);
    // The parent of "/" is "/" itself, so the comparison keeps that folder from being listed
    // twice.
    if (exe->parent_path().string() != exe->string()) roots.push_back(exe->parent_path());
  }
  roots.push_back(place.user_dir.value_or(apppaths::UserDir()));
  return roots;
}

std::optional<FileInUse> DiagConfigFileInUse(const SettingsPlace& place) {
  for (const std::filesystem::path& root : DiagConfigRoots(place)) {
    const std::filesystem::path path = root / kDiagConfigFile;
    base::Result<std::string> bytes = base::ReadFile(path, 1 << 20);
    // Only an unreadable file moves the search to the next folder. One that reads but does not
    // parse ends it with an empty config, so a caller can tell a broken file from none.
    if (!bytes) continue;
    FileInUse out{.path = path};
    if (base::Result<FileConfig> c = ParseFileConfig(*bytes)) out.config = *c;
    return out;
  }
  return std::nullopt;
}

std::filesystem::path DiagConfigWriteTarget(const SettingsPlace& place, bool create) {
  std::vector<std::filesystem::path> roots;
  if (place.workspace_trusted) roots.push_back(place.workspace.empty() ? "." : place.workspace);
  roots.push_back(place.user_dir.value_or(apppaths::UserDir()));
  for (const std::filesystem::path& root : roots) {
    // Joining a blank root with the file name would not point into any chosen folder, so such a
    // root is passed over.
    if (base::TrimSpace(root.string()).empty()) continue;
    // Nothing on disk is checked here, so the path can differ from the one a creating call settles
    // on when this folder cannot be made.
    if (!create) return root / kDiagConfigFile;
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) continue;
    return root / kDiagConfigFile;
  }
  return {};
}

Resolved ResolveDiagConfig(const SettingsPlace& place) {
  Resolved r;
  DiagConfig& c = r.config;
  c.cooldown = kDefaultCooldown;
  if (std::optional<Layer> l = EmbeddedLayer(place)) {
    c.url = l->c.url;
    c.token = l->c.token;
    c.profile = l->c.profile;
    if (l->cooldown > base::Duration{}) c.cooldown = l->cooldown;
    r.source = "embedded";
  }
  if (std::optional<Layer> l = FileLayer(place)) {
    // All three are replaced even by empty strings, so a file that gives only a URL drops the
    // embedded token instead of sending it to a different collector. The cooldown is kept when the
    // file gives none.
    c.url = l->c.url;
    c.token = l->c.token;
    c.profile = l->c.profile;
    if (l->cooldown > base::Duration{}) c.cooldown = l->cooldown;
    r.source = "file";
  }
  // A value of spaces passes this test and trims to empty, which discards the URL from the layers
  // below.
  if (std::string v = Env("QUOREL_DIAG_URL"); !v.empty()) {
    c.url = Trimmed(v);
    r.source = "env";
  }
  // The token, profile and cooldown variables leave source alone, since it names where the URL
  // came from.
  if (std::string v = Env("QUOREL_DIAG_TOKEN"); !v.empty()) c.token = Trimmed(v);
  if (std::string v = Env("QUOREL_DIAG_PROFILE"); !v.empty()) c.profile = Trimmed(v);
  if (std::optional<int64_t> m = base::ParseDecimalInt64(Env("QUOREL_DIAG_COOLDOWN_MIN"));
      m && *m > 0) {
    // A count of minutes a duration cannot hold is capped at what it can.
    constexpr int64_t kMaxMinutes = std::chrono::duration_cast<std::chrono::minutes>(
                                        base::Duration::max())
                                        .count();
    c.cooldown = std::chrono::minutes(std::min(*m, kMaxMinutes));
  }
  if (c.url.empty()) {
    // The relay is a last resort: it is read only while no URL has been found.
    if (std::string relay = Env("QUOREL_ERROR_RELAY");
        relay.size() >= 8 && relay.starts_with("https://")) {
      c.url = relay;
      r.source = "env";
    }
  }
  // Without a URL a fresh record is returned, so a token or source gathered on the way does not
  // leak out with ok false.
  if (c.url.empty()) return Resolved{};
  r.ok = true;
  return r;
}

}  // namespace quorel::diag
