#pragma once
// Where delivery to the diagnostics collector is configured: the build's
// embedded value, the settings file "quorel-diag.json" and the environment
// (QUOREL_DIAG_URL, _TOKEN, _PROFILE, _COOLDOWN_MIN, QUOREL_ERROR_RELAY), in
// rising precedence. Nothing is cached: every call reads afresh. A workspace's
// own settings file is read only when the workspace's configuration is
// trusted, like its mcp.json. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace quorel::diag {

inline constexpr std::string_view kDiagConfigFile = "quorel-diag.json";
inline constexpr base::Duration kDefaultCooldown = std::chrono::hours(1);

// The record of the settings file, the transfer code and the build value.
struct FileConfig {
  std::string url{};
  std::string token{};
  std::string profile{};
  int64_t cooldown_min = 0;
  bool operator==(const FileConfig&) const = default;
};
// Unknown keys are ignored; a value of the wrong type fails the whole record.
base::Result<FileConfig> ParseFileConfig(std::string_view bytes);
// "url", "token", then "profile" and "cooldown_min" when set.
std::string MarshalFileConfig(const FileConfig& c, std::string_view indent = "");

struct DiagConfig {
  std::string url{};
  std::string token{};
  std::string profile{};
  base::Duration cooldown{};
};

struct Resolved {
  DiagConfig config{};
  std::string source = "none";  // "env", "file", "embedded" or "none"
  bool ok = false;              // a collector URL results: delivery is on
};

// Where the settings are looked for.
struct SettingsPlace {
  std::filesystem::path workspace{};  // the agent's workspace, else "."
  bool workspace_trusted = false;
  // The build's value; nullopt: the one compiled in.
  std::optional<std::string> embedded_b64{};
  // Replace the folder of the running program and the per-user folder (tests).
  std::optional<std::filesystem::path> exe_dir{};
  std::optional<std::filesystem::path> user_dir{};
};

Resolved ResolveDiagConfig(const SettingsPlace& place);

// The folders searched, in order: the workspace (when trusted), the program's
// folder and its parent, the per-user folder.
std::vector<std::filesystem::path> DiagConfigRoots(const SettingsPlace& place);

// The first settings file that can be read: its path, and its record when it
// parses.
struct FileInUse {
  std::filesystem::path path{};
  std::optional<FileConfig> config{};
};
std::optional<FileInUse> DiagConfigFileInUse(const SettingsPlace& place);

// The file an import writes: in the first search folder that exists or can be
// made (the workspace when trusted, else the per-user folder); empty when none.
// With `create` false nothing is made: the first such folder is named.
std::filesystem::path DiagConfigWriteTarget(const SettingsPlace& place, bool create = true);

}  // namespace quorel::diag
