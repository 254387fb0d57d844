#include "internal/tools/shell/child_env.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "internal/base/process.h"
#include "internal/redact/redact.h"

namespace quorel::tools {
namespace {

constexpr std::array<std::string_view, 8> kCredentialVariables = {
    "DEEPSEEK_API_KEY",     "OPENAI_API_KEY",    "QWEN_API_KEY", "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN", "QUOREL_DIAG_TOKEN", "PDF_VLM_KEY",  "PDF_VLM_API_KEY"};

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

std::vector<std::string> ModelCommandEnvironment() {
  constexpr std::array<std::string_view, 2> kPreprocessors = {"LESSOPEN", "LESSCLOSE"};
  const std::vector<std::string> passed = PassedSecretNames();
  std::vector<std::string> env = base::EnvWithout(
      base::EnvWithout(ChildEnvironment(), kPreprocessors), [&](std::string_view name) {
        return redact::IsSecretVariableName(name) &&
               std::find(passed.begin(), passed.end(), name) == passed.end();
      });
  return base::EnvSet(std::move(env), "LESSSECURE", "1");
}

}  // namespace quorel::tools
