/*
 * Settles the effects level and language from ranked sources, and records and words a failed
 * start. The environment comes in as a function, so a caller can substitute its own lookup.
 * WriteStartupErrorLog returns the path that StartupErrorText takes; an empty one leaves out the
 * paragraph with the path.
 */
#include "desktop/start/start_settings.h"

#include <cstdlib>
#include <system_error>

#include "internal/apppaths/apppaths.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"

namespace quorel::desktop {

EnvLookup ProcessEnv() {
  return [](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

std::string DetectOsLang(const EnvLookup& env) {
  std::string value;
  for (std::string_view name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = env(name);
    // "en_US:de" becomes "en_US"; without a colon find gives npos and the whole value stays. A
    // leading colon leaves it empty, so the loop moves on to LC_ALL.
    if (name == "LANGUAGE") value = value.substr(0, value.find(':'));
    if (!value.empty()) break;
  }
  const std::string lower = base::ToLowerAscii(value);
  // Only the prefix counts: "zh_CN.UTF-8" gives "zh", while "de_DE", "C" or no value at all ends
  // as "ru".
  if (lower.starts_with("zh")) return "zh";
  if (lower.starts_with("en")) return "en";
  return "ru";
}

std::string SettleEffects(std::string_view option, const EnvLookup& env, std::string_view welcome) {
  // A non-empty value is returned as given, without a check against known levels.
  if (!option.empty()) return std::string(option);
  if (std::string v = env("QUOREL_FX"); !v.empty()) return v;
  if (!welcome.empty()) return std::string(welcome);
  return "full";
}

std::string SettleLang(std::string_view option, const EnvLookup& env, std::string_view welcome) {
  const std::string os = DetectOsLang(env);
  if (!option.empty()) return std::string(option);
  if (std::string v = env("QUOREL_LANG"); !v.empty()) return v;
  if (!welcome.empty()) return std::string(welcome);
  return os;
}

std::filesystem::path WriteStartupErrorLog(const std::filesystem::path& folder,
                                           std::string_view error) {
  if (folder.empty()) return {};
  const std::string line = fmt::format(
      "{}\t{}\t{}\n",
      base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(base::SystemClock::Get().Now()),
                          base::TimeZone::kLocal),
      buildinfo::String(), error);
  // The folder has to exist before the write. A failure is only logged, so the caller can still
  // show the original error.
  if (base::Result<> made = apppaths::MakePrivateFolder(folder); !made) {
    base::Log("startup", "не создать {}: {}", folder.string(), made.error().What());
    return {};
  }
  const std::filesystem::path path = folder / "startup-error.log";
  base::Result<> r = base::WriteFileAtomic(base::InStateFolder(path), line, 0644);
  if (!r) {
    base::Log("startup", "не записать {}: {}", path.string(), r.error().What());
    return {};
  }
  return path;
}

std::string StartupErrorText(std::string_view error, const std::filesystem::path& log) {
  std::string text =
      fmt::format("quorel не смог запуститься и закрылся.\n\nПричина: {}\n\n", error);
  if (!log.empty()) text += fmt::format("Подробности записаны в файл:\n{}\n\n", log.string());
  text += "Запустите quorel снова. Если ошибка повторяется — сообщите о ней и приложите этот файл.";
  return text;
}

}  // namespace quorel::desktop
