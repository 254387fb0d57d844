#pragma once
// Administration of delivery settings: the status the settings page shows,
// the transfer code that carries the settings to another installation, its
// import into "quorel-diag.json" (the replaced file kept as ".bak"), and a
// probe message that checks the channel. The token is never shown: only its
// fingerprint; URLs are shown without credentials, query or fragment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"
#include "internal/diag/settings.h"

namespace quorel::diag {

inline constexpr size_t kCodeMaxLen = 8192;
inline constexpr size_t kCodeURLMaxLen = 512;
inline constexpr size_t kCodeProfileMaxLen = 128;

std::string EncodeDiagConfigCode(const FileConfig& c);
// A code: the settings' JSON itself, or its base64 (standard or URL-safe,
// with or without padding, wrapped in lines, after a byte-order mark).
base::Result<FileConfig> ParseDiagConfigCode(std::string_view code);
base::Result<std::string> DecodeDiagCodeBase64(std::string_view text);
base::Result<FileConfig> NormalizeDiagFileConfig(FileConfig c);
// "url", "token", "profile", "cooldown" where they differ.
std::vector<std::string> DiagConfigChanges(const FileConfig& before, const FileConfig& after);

// Never fails; reading it creates nothing.
nlohmann::json DiagConfigStatus(const SettingsPlace& place,
                                const std::filesystem::path& state_dir);
base::Result<nlohmann::json> DiagConfigExport(const SettingsPlace& place);
// Writes the code's settings, then calls `reload` (the sender is rebuilt),
// then probes unless another file shadows the one written. One import at a
// time in the process.
base::Result<nlohmann::json> DiagConfigImport(const SettingsPlace& place,
                                              const std::filesystem::path& state_dir,
                                              std::string_view code,
                                              const std::function<void()>& reload);
// Posts one probe message; every outcome is a "kind".
nlohmann::json DiagProbe(const SettingsPlace& place, const std::filesystem::path& state_dir);
// A probe that got no answer ("network") also carries "cause", the reason in
// the words a problem report gives it, and "detail", the system's own text.
nlohmann::json ClassifyDiagProbe(const base::Result<>& posted, std::string_view endpoint);

}  // namespace quorel::diag
