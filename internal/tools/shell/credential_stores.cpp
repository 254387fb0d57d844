#include "internal/tools/shell/credential_stores.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/process.h"
#include "internal/tools/shell/path_kind.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// Credential folders and files of the home folder, hidden from every command
// (a read-only one sees no home folder at all but the workspace). Those under
// .config and .local/share are also looked for under XDG_CONFIG_HOME and
// XDG_DATA_HOME.
constexpr std::array<std::string_view, 26> kHomeCredentials = {
    ".ssh",
    ".gnupg",
    ".aws",
    ".netrc",
    ".git-credentials",
    ".config/git/credentials",
    ".config/gh",
    ".docker",
    ".npmrc",
    ".pgpass",
    ".kube",
    ".config/gcloud",
    ".azure",
    ".password-store",
    ".local/share/keyrings",
    ".mozilla",
    ".config/chromium",
    ".config/google-chrome",
    ".config/google-chrome-beta",
    ".config/google-chrome-unstable",
    ".config/BraveSoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".config/opera",
    ".config/yandex-browser",
    ".config/rclone",
};
// Variables of the user's environment that name where a tool keeps its
// credentials, or a configuration that may hold them: a file, a folder, or a
// list of files; of a folder, the `entries` that are the store (none: the
// folder is the store). A read-only command sees none of these places unless
// they lie in a folder it sees (the system's, a toolchain's, the workspace):
// there they are hidden, as they are from approved commands everywhere.
struct StoreVariable {
  std::string_view name;
  bool list = false;  // places separated by ':'
  std::array<std::string_view, 2> entries = {"", ""};
};
constexpr StoreVariable kStoreVariables[] = {
    {"AWS_SHARED_CREDENTIALS_FILE"},
    {"AWS_CONFIG_FILE"},
    {"AWS_WEB_IDENTITY_TOKEN_FILE"},
    {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"},
    {"AZURE_CONFIG_DIR"},
    {"AZURE_FEDERATED_TOKEN_FILE"},
    {"CLOUDSDK_CONFIG"},
    {"GOOGLE_APPLICATION_CREDENTIALS"},
    {"OCI_CLI_CONFIG_FILE"},
    {"BOTO_CONFIG"},
    {"DOCKER_CONFIG"},
    {"DOCKER_CERT_PATH"},
    {"REGISTRY_AUTH_FILE"},
    {"HELM_REGISTRY_CONFIG"},
    {"KUBECONFIG", true},
    {"GNUPGHOME"},
    {"PASSWORD_STORE_DIR"},
    {"SOPS_AGE_KEY_FILE"},
    {"ANSIBLE_VAULT_PASSWORD_FILE"},
    {"RESTIC_PASSWORD_FILE"},
    {"VAULT_CLIENT_KEY"},
    {"PGSSLKEY"},
    {"KRB5CCNAME"},  // "FILE:…" or "DIR:…" (the type is dropped)
    {"TF_CLI_CONFIG_FILE"},
    {"GH_CONFIG_DIR"},
    {"NPM_CONFIG_USERCONFIG"},
    {"npm_config_userconfig"},  // npm reads its variables in either case
    {"NPM_CONFIG_GLOBALCONFIG"},
    {"npm_config_globalconfig"},
    {"PIP_CONFIG_FILE"},
    {"POETRY_CONFIG_DIR"},
    {"HF_TOKEN_PATH"},
    {"NETRC"},
    {"PGPASSFILE"},
    {"RCLONE_CONFIG"},
    {"GIT_CONFIG_GLOBAL"},
    // The folders of these hold caches or the tool itself; only the files
    // with the tokens are the store.
    {"CARGO_HOME", false, {"credentials", "credentials.toml"}},
    {"GRADLE_USER_HOME", false, {"gradle.properties"}},
    {"HF_HOME", false, {"token", "stored_tokens"}},
    {"COMPOSER_HOME", false, {"auth.json"}},
    {"M2_HOME", false, {"conf/settings.xml"}},
    {"MAVEN_HOME", false, {"conf/settings.xml"}},
};
// Variables named by a prefix and a part of the rest: gcloud's token and
// credential files (CLOUDSDK_AUTH_ACCESS_TOKEN_FILE, …_CREDENTIAL_FILE_OVERRIDE).
constexpr std::pair<std::string_view, std::string_view> kStoreVariablePatterns[] = {
    {"CLOUDSDK_AUTH_", "_FILE"},
};

}  // namespace

std::vector<fs::path> StoresFromEnvironment() {
  std::vector<fs::path> stores;
  auto add_stores = [&](const StoreVariable& variable, std::string_view places) {
    while (!places.empty()) {
      const size_t end = variable.list ? std::min(places.find(':'), places.size()) : places.size();
      std::string_view place_text = places.substr(0, end);
      places.remove_prefix(std::min(end + 1, places.size()));
      // Kerberos names its cache with a type ("FILE:/tmp/krb5cc_0").
      for (std::string_view type : {"FILE:", "DIR:"}) {
        if (place_text.starts_with(type)) place_text.remove_prefix(type.size());
      }
      const fs::path place = AbsoluteOrEmpty(std::string(place_text).c_str());
      if (place.empty()) continue;
      if (variable.entries[0].empty()) {
        AddUnique(stores, place);
        continue;
      }
      for (std::string_view entry : variable.entries) {
        if (!entry.empty()) AddUnique(stores, place / entry);
      }
    }
  };
  for (const StoreVariable& variable : kStoreVariables) {
    const char* value = std::getenv(std::string(variable.name).c_str());
    if (value != nullptr) add_stores(variable, value);
  }
  for (const std::string& entry : base::Environ()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    for (const auto& [prefix, part] : kStoreVariablePatterns) {
      if (name.starts_with(prefix) &&
          name.substr(prefix.size()).find(part) != std::string_view::npos) {
        add_stores({name}, std::string_view(entry).substr(eq + 1));
      }
    }
  }
  return stores;
}

std::vector<fs::path> CredentialPaths(const SandboxPaths& paths, const fs::path& workspace) {
  std::vector<fs::path> hidden;
  auto add = [&](const fs::path& root, std::string_view prefix) {
    if (root.empty()) return;
    for (std::string_view name : kHomeCredentials) {
      if (!name.starts_with(prefix)) continue;
      fs::path path = root / name.substr(prefix.size());
      if (Exists(path)) AddUnique(hidden, Real(path));
    }
  };
  add(paths.home, "");
  add(paths.account_home, "");
  add(paths.config_home, ".config/");
  add(paths.data_home, ".local/share/");
  // Only a file or a folder: a variable naming /dev/null (GIT_CONFIG_GLOBAL
  // often does) names no store, nor does one naming the root.
  for (const fs::path& store : paths.stores) {
    struct stat st;
    if (::stat(store.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
    if (fs::path real = Real(store); real != "/") AddUnique(hidden, std::move(real));
  }
  return Outermost(std::move(hidden), workspace);
}

}  // namespace quorel::tools
