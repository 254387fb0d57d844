#pragma once
// The start-up choices that come before the service: the visual-effects
// level, the interface language, and the start-up error log.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorel::desktop {

// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;
EnvLookup ProcessEnv();

// The interface language of the session from LANGUAGE (its first entry),
// LC_ALL, LC_MESSAGES, LANG, first non-empty: "zh", "en", else "ru".
std::string DetectOsLang(const EnvLookup& env);

// The first non-empty of the option, QUOREL_FX, the welcome settings, "full".
std::string SettleEffects(std::string_view option, const EnvLookup& env, std::string_view welcome);
// The first non-empty of the option, QUOREL_LANG, the welcome settings and
// the session's language (asked in every case).
std::string SettleLang(std::string_view option, const EnvLookup& env, std::string_view welcome);

// Writes startup-error.log in `folder` (one line: local RFC 3339 time, the
// build, the error, tab-separated), replacing an earlier one. Returns its
// path, or empty when nothing could be written (logged).
std::filesystem::path WriteStartupErrorLog(const std::filesystem::path& folder,
                                           std::string_view error);

// The start-up error message for the user.
std::string StartupErrorText(std::string_view error, const std::filesystem::path& log);

}  // namespace quorel::desktop
