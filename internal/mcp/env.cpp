/*
 * Filters the environment passed on to an MCP server and words a notice about what was withheld.
 * ServerEnvironment and DroppedSecretNames walk the same kind of entry list and share
 * AllowedEnvName, so a name that passes the filter is not reported as dropped. The secret patterns
 * serve the report alone: a variable is held back because AllowedEnvName refuses it, whether or
 * not it looks secret. Declared variables bypass that filter.
 */
#include "internal/mcp/env.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"

namespace quorel::mcp {
namespace {

// Entries must be upper case, because AllowedEnvName upper-cases the name before the search. The
// declared size has to follow the list: with a larger size the spare elements would be empty
// names.
constexpr std::array<std::string_view, 27> kAllowlist = {"PATH",
                                                         "PATHEXT",
                                                         "SYSTEMROOT",
                                                         "SYSTEMDRIVE",
                                                         "WINDIR",
                                                         "COMSPEC",
                                                         "TEMP",
                                                         "TMP",
                                                         "APPDATA",
                                                         "LOCALAPPDATA",
                                                         "USERPROFILE",
                                                         "HOMEDRIVE",
                                                         "HOMEPATH",
                                                         "PROGRAMFILES",
                                                         "PROGRAMFILES(X86)",
                                                         "NUMBER_OF_PROCESSORS",
                                                         "PROCESSOR_ARCHITECTURE",
                                                         "OS",
                                                         "HOME",
                                                         "USER",
                                                         "USERNAME",
                                                         "LOGNAME",
                                                         "LANG",
                                                         "LC_ALL",
                                                         "TERM",
                                                         "COLORTERM",
                                                         "NO_COLOR"};

// The leading underscore limits these to whole last words: SIGNING_KEY matches _KEY, MONKEY does
// not. Names with no prefix, such as TOKEN, are matched through kSecretNames.
constexpr std::array<std::string_view, 11> kSecretSuffixes = {
    "_API_KEY", "_APIKEY", "_API_TOKEN",   "_TOKEN", "_SECRET", "_PASSWORD",
    "_PASSWD",  "_PASS",   "_CREDENTIALS", "_KEY",   "_AUTH"};
constexpr std::array<std::string_view, 4> kSecretNames = {"TOKEN", "SECRET", "API_KEY", "PASSWORD"};

constexpr size_t kShownSecretNames = 8;

// Cuts at the first '=', so values may contain more of them. An entry that begins with '=' gives
// an empty name, and one without '=' is returned whole. The view points into entry.
std::string_view NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool AllowedEnvName(std::string_view name) {
  std::string upper = Upper(base::TrimSpace(name));
  if (upper.empty()) return false;
  // The underscore is part of the prefix, so the bare name XDG is refused.
  if (upper.starts_with("XDG_")) return true;
  return std::ranges::find(kAllowlist, upper) != kAllowlist.end();
}

bool SecretEnvNameHint(std::string_view name) {
  std::string upper = Upper(name);
  for (std::string_view suffix : kSecretSuffixes) {
    if (upper.ends_with(suffix)) return true;
  }
  return std::ranges::find(kSecretNames, upper) != kSecretNames.end();
}

std::vector<std::string> ServerEnvironment(const std::vector<std::string>& inherited,
                                           const std::map<std::string, std::string>& declared) {
  std::vector<std::string> out;
  for (const std::string& entry : inherited) {
    std::string_view name = NameOf(entry);
    if (name.empty() || !AllowedEnvName(name)) continue;
    // Compared without case so that Path=/bin and a declared PATH do not both reach the server.
    bool redeclared = std::ranges::any_of(
        declared, [&](const auto& kv) { return base::EqualFoldAscii(kv.first, name); });
    if (!redeclared) out.push_back(entry);
  }
  for (const auto& [name, value] : declared) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> DroppedSecretNames(const std::vector<std::string>& inherited,
                                            const std::map<std::string, std::string>& declared) {
  std::vector<std::string> names;
  for (const std::string& entry : inherited) {
    std::string name(NameOf(entry));
    // The check of declared names is exact here, unlike the one in ServerEnvironment: declaring
    // MY_TOKEN still leaves an inherited my_token in the report.
    if (name.empty() || declared.contains(name) || AllowedEnvName(name)) continue;
    if (SecretEnvNameHint(name)) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  // unique removes only neighbouring duplicates, so the sort has to come first.
  auto dup = std::ranges::unique(names);
  names.erase(dup.begin(), dup.end());
  return names;
}

std::string DroppedSecretsReport(std::string_view server, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  // With 12 names, 8 are listed and the tail counts 4 more; the total in the text stays 12.
  size_t shown = std::min(names.size(), kShownSecretNames);
  std::string list = fmt::format(
      "{}", fmt::join(std::vector<std::string>(names.begin(), names.begin() + shown), ", "));
  std::string more =
      names.size() > shown ? fmt::format(" и ещё {}", names.size() - shown) : std::string();
  return fmt::format(
      "{}: секретных переменных окружения не передано: {} ({}{}). Сервер их не наследует; если "
      "они ему нужны — объявите их в `env` этого сервера (в mcp.json или в манифесте модуля, "
      "смотря откуда сервер пришёл).",
      server, names.size(), list, more);
}

}  // namespace quorel::mcp
