#pragma once
// The workspaces whose own configuration the user trusted from the page, kept
// in the per-user folder ("trusted-workspaces.json") by each folder's real
// path. Never in a workspace: a workspace cannot declare itself trusted, and
// without a per-user folder nothing is trusted this way. Thread-safe.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorel::apppaths {

inline constexpr std::string_view kTrustedWorkspacesFile = "trusted-workspaces.json";

// The file's path; empty when no user configuration folder is known.
std::filesystem::path TrustedWorkspacesPath();

// Whether the user trusted `workspace`: its real path is listed. False when it
// cannot be resolved, or the file is missing, unreadable or damaged.
bool UserTrustsWorkspace(const std::filesystem::path& workspace);

// The trusted folders in the order they were trusted. A missing file gives
// none; an unreadable or damaged one is an error.
base::Result<std::vector<std::string>> TrustedWorkspaces();

// Lists the real path of `workspace` (once) and returns it. Errors: no
// per-user folder, a folder that cannot be resolved, a damaged file (left as
// it is), a failed write.
base::Result<std::string> TrustWorkspace(const std::filesystem::path& workspace);

// Takes `path` off the list: as listed, or a folder whose real path is
// listed. A path not listed changes nothing. Errors as for TrustWorkspace.
base::Result<> RevokeWorkspaceTrust(const std::filesystem::path& path);

}  // namespace quorel::apppaths
