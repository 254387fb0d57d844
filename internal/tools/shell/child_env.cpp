#include "internal/tools/shell/child_env.h"

#include <array>

#include "internal/base/process.h"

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

std::vector<std::string> ModelCommandEnvironment() {
  constexpr std::array<std::string_view, 2> kPreprocessors = {"LESSOPEN", "LESSCLOSE"};
  return base::EnvSet(base::EnvWithout(ChildEnvironment(), kPreprocessors), "LESSSECURE", "1");
}

}  // namespace quorel::tools
