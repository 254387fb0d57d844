#pragma once
// Workspace configuration trust: a workspace folder may come from someone
// else's repository, so its provider routing, scheduled jobs and MCP servers
// act only when the user declared the workspace's configuration trusted
// (from the page, or QUOREL_TRUST_WORKSPACE_CONFIG), or, for the routing
// alone, when the configuration file was named explicitly.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app_config.h"

namespace quorel::app {

inline constexpr std::string_view kTrustEnv = "QUOREL_TRUST_WORKSPACE_CONFIG";
inline constexpr std::string_view kTrustCodeBaseURL = "workspace-config-untrusted-base-url";
inline constexpr std::string_view kTrustCodeCron = "workspace-config-untrusted-cron";
inline constexpr std::string_view kTrustCodeMCP = "workspace-config-untrusted-mcp";

// Read afresh at every call: the switch ("1", "on", "yes" or "true" after
// trimming, any case) for scripts, or the user's trust in the workspace root
// given from the page (kept in the per-user folder, never in the workspace).
bool WorkspaceConfigTrusted();
// The path can be examined and is not a folder.
bool ConfigFilePresent(const std::filesystem::path& path);
// Whether a configured base address may be used without trust: empty (the
// provider's own address) or pointing at this machine by the provider
// module's one rule (link-local addresses are not this machine).
bool TrustedBaseURL(std::string_view url);
// The trimmed base addresses that are not local, in provider order; empty when
// `explicit_path` or the workspace is trusted.
std::vector<std::string> UntrustedRemoteBaseURLs(bool explicit_path,
                                                 const std::vector<ProviderConfig>& providers);

// One refusal: its code and Russian text. The refusals of cron.json and
// mcp.json are raised by the scheduler's and the MCP module's own loaders.
struct TrustWarning {
  std::string code;
  std::string text;
};
TrustWarning RoutingWarning(const std::filesystem::path& config_path,
                            const std::vector<std::string>& urls);

}  // namespace quorel::app
