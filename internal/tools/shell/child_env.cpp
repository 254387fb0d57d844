#include "internal/tools/shell/child_env.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/process.h"

namespace quorel::tools {
namespace {

constexpr std::array<std::string_view, 8> kCredentialVariables = {
    "DEEPSEEK_API_KEY",     "OPENAI_API_KEY",    "QWEN_API_KEY", "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN", "QUOREL_DIAG_TOKEN", "PDF_VLM_KEY",  "PDF_VLM_API_KEY"};

// See child_env.h. Chosen for what a shell and the build tools of the common
// languages need to find their programs, libraries and caches; flags (CFLAGS,
// GOFLAGS, JAVA_TOOL_OPTIONS…), proxies, registries and agents' sockets are
// left to the setting, as any of them may carry a secret or a way to one.
constexpr auto kWordVariables =
    std::to_array<std::string_view>({"USER", "LOGNAME", "LANG", "LANGUAGE", "LC_*", "TERM", "TZ"});
constexpr auto kPathVariables = std::to_array<std::string_view>(
    {// the shell's own
     "HOME", "SHELL", "PWD", "TMPDIR",
     // where the user's configuration, data, state and caches are
     "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
     // the certificates TLS trusts
     "SSL_CERT_FILE", "SSL_CERT_DIR",
     // C and C++
     "CCACHE_DIR",
     // Go
     "GOROOT", "GOCACHE", "GOMODCACHE", "GOBIN",
     // Rust
     "CARGO_HOME", "RUSTUP_HOME", "CARGO_TARGET_DIR",
     // Java, Android
     "JAVA_HOME", "JDK_HOME", "MAVEN_HOME", "M2_HOME", "GRADLE_HOME", "GRADLE_USER_HOME",
     "ANDROID_HOME", "ANDROID_SDK_ROOT",
     // Python, JavaScript, Ruby, .NET
     "VIRTUAL_ENV", "CONDA_PREFIX", "NVM_DIR", "GEM_HOME", "DOTNET_ROOT"});
constexpr auto kPathListVariables = std::to_array<std::string_view>(
    {// programs, manuals, the user's and the system's configuration and data
     "PATH", "MANPATH", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS",
     // libraries and headers (C, C++)
     "LD_LIBRARY_PATH", "LIBRARY_PATH", "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH",
     "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH",
     // modules of Go, Python, JavaScript, Ruby, Perl
     "GOPATH", "PYTHONPATH", "NODE_PATH", "GEM_PATH", "PERL5LIB"});

bool Listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsWord(std::string_view name) {
  return name.starts_with("LC_") || Listed(kWordVariables, name);
}

// One leading '/': "//host/…" is no local path.
bool IsAbsolute(std::string_view path) {
  return path.size() >= 1 && path[0] == '/' && (path.size() == 1 || path[1] != '/');
}

// The absolute elements of a ':'-separated list, in order.
std::string AbsoluteElements(std::string_view list) {
  std::string out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view element = list.substr(start, end - start);
    if (IsAbsolute(element)) {
      if (!out.empty()) out += ':';
      out += element;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::span<const std::string_view> SystemCredentialVariables() { return kCredentialVariables; }

std::vector<std::string> WithoutSystemCredentials(std::vector<std::string> env) {
  return base::EnvWithout(std::move(env), kCredentialVariables);
}

std::vector<std::string> ChildEnvironment() { return WithoutSystemCredentials(base::Environ()); }

std::vector<std::string> PassedSecretNames() {
  std::vector<std::string> names;
  const char* listed = std::getenv(std::string(kCommandEnvSetting).c_str());
  if (listed == nullptr) return names;
  std::string_view text = listed;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of(", \t", i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = text.size();
    names.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return names;
}

std::span<const std::string_view> CommandWordVariables() { return kWordVariables; }
std::span<const std::string_view> CommandPathVariables() { return kPathVariables; }
std::span<const std::string_view> CommandPathListVariables() { return kPathListVariables; }

std::vector<std::string> ModelCommandEnvironment() {
  const std::vector<std::string> passed = PassedSecretNames();
  std::vector<std::string> env;
  for (std::string& entry : ChildEnvironment()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    if (std::find(passed.begin(), passed.end(), name) != passed.end() || IsWord(name)) {
      env.push_back(std::move(entry));
    } else if (Listed(kPathVariables, name)) {
      if (IsAbsolute(value)) env.push_back(std::move(entry));
    } else if (Listed(kPathListVariables, name)) {
      std::string kept = AbsoluteElements(value);
      if (!kept.empty()) env.push_back(fmt::format("{}={}", name, kept));
    }
  }
  return base::EnvSet(std::move(env), "LESSSECURE", "1");
}

}  // namespace quorel::tools
