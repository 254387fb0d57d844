/*
 * Filters the process's own variables through one fixed list of names; the same list is handed out
 * by SystemCredentialVariables.
 */
#include "internal/tools/child_env.h"

#include <array>

#include "internal/base/process.h"

namespace quorel::tools {
namespace {

constexpr std::array<std::string_view, 6> kCredentialVariables = {
    "DEEPSEEK_API_KEY",  "OPENAI_API_KEY",    "QWEN_API_KEY",
    "ANTHROPIC_API_KEY", "QUOREL_DIAG_TOKEN", "PDF_VLM_KEY",
};

}  // namespace

// The span views a constant with static storage, so it never dangles.
std::span<const std::string_view> SystemCredentialVariables() { return kCredentialVariables; }

std::vector<std::string> ModelChildEnvironment() {
  return base::EnvWithout(base::Environ(), SystemCredentialVariables());
}

}  // namespace quorel::tools
