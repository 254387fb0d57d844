/*
 * Decides whether a workspace's provider routing may take effect and words the refusal when it may
 * not. UntrustedRemoteBaseURLs applies two tests, trust of the whole workspace first and then the
 * locality of each address, and RoutingWarning turns a list of addresses into the text of the
 * refusal. No answer is cached here, so a change of trust shows at the next call.
 */
#include "internal/app/trust.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/app/env.h"
#include "internal/apppaths/apppaths.h"
#include "internal/apppaths/workspace_trust.h"
#include "internal/base/text.h"
#include "internal/provider/openai_compat.h"

namespace quorel::app {

bool WorkspaceConfigTrusted() {
  const std::string v = base::ToLowerAscii(base::TrimSpace(Getenv(kTrustEnv)));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  // Another value of the switch, "0" included, does not deny trust: it falls through to the user's
  // stored choice.
  return apppaths::UserTrustsWorkspace(apppaths::Root());
}

bool ConfigFilePresent(const std::filesystem::path& path) {
  std::error_code ec;
  // status() follows links, so a link to a folder is refused like the folder itself; a path that
  // cannot be examined gives false, not an exception.
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

bool TrustedBaseURL(std::string_view url) {
  url = base::TrimSpace(url);
  return url.empty() || provider::IsLocalBaseURL(url);
}

std::vector<std::string> UntrustedRemoteBaseURLs(bool explicit_path,
                                                 const std::vector<ProviderConfig>& providers) {
  std::vector<std::string> out;
  if (explicit_path || WorkspaceConfigTrusted()) return out;
  for (const ProviderConfig& p : providers) {
    if (!TrustedBaseURL(p.base_url)) out.emplace_back(base::TrimSpace(p.base_url));
  }
  return out;
}

TrustWarning RoutingWarning(const std::filesystem::path& config_path,
                            const std::vector<std::string>& urls) {
  return {std::string(kTrustCodeBaseURL),
          fmt::format("Маршрутизация из {} не применена: providers[].base_url ведёт не на "
                      "локальный адрес ({}). Файл в рабочей папке мог прийти из чужого "
                      "репозитория и увести диалог вместе с ключом на чужой сервер. Если адрес "
                      "ваш — задайте конфиг явно (--config) или выставьте {}=1.",
                      config_path.string(), fmt::join(urls, ", "), kTrustEnv)};
}

}  // namespace quorel::app
