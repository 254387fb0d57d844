#pragma once
// The self_heal tool: a journal of preventive rules appended to the
// workspace's ".quorel/rules.md" (add), a search for recorded failures in the
// agent's session log (check), and closing a pending canary rule (verify).
// Changes of one rules file are serialised, so parallel calls lose nothing.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tools/tool.h"

namespace quorel::tools {

// One rule as the model describes it; blank fields are left out of the entry.
struct SelfHealRule {
  std::string observation{};  // what went wrong (required)
  std::string root_cause{};
  std::string rule{};  // the preventive rule (required)
  std::string test{};
  std::string canary{};  // when set, the rule is pending until verified
};

// root/.quorel/rules.md
std::filesystem::path RulesFilePath(const std::filesystem::path& root);
// root/.quorel/context/session-log.md
std::filesystem::path SessionLogPath(const std::filesystem::path& root);

// Appends the rule's entry, dated with the local date of `now`, unless the
// observation already occurs in the file (then a "skipping" notice). A rules
// file that exists but cannot be read is kept aside as
// "rules.md.corrupt-<time>" (and logged) before a new one is started.
base::Result<std::string> SelfHealAdd(const base::Context& ctx, const std::filesystem::path& root,
                                      const SelfHealRule& rule, base::WallTime now);
// Reports recorded observations that occur in the session log. Never an error.
base::Result<std::string> SelfHealCheck(const std::filesystem::path& root);
// Marks the pending canary status of the entry holding `observation` verified.
base::Result<std::string> SelfHealVerify(const base::Context& ctx,
                                         const std::filesystem::path& root,
                                         std::string_view observation);

// Arguments {"mode", "observation", "root_cause", "rule", "test", "canary"};
// mode "check" or "verify" (any case), anything else adds. Works on the
// workspace root of apppaths::Root().
ToolOutput SelfHealToolHandler(const base::Context& ctx, std::string_view args);

}  // namespace quorel::tools
