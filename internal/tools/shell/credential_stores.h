#pragma once
// The credential stores hidden from every command: the credential folders
// and files of the homes and XDG folders, and the stores that the user's
// environment names ($DOCKER_CONFIG, $KUBECONFIG's files, …). Thread-safe.

#include <filesystem>
#include <vector>

#include "internal/tools/shell/sandbox.h"

namespace quorel::tools {

// The stores the process's environment names, as absolute paths (whether
// they exist or not).
std::vector<std::filesystem::path> StoresFromEnvironment();

// The credential folders and files that exist, resolved: those of the known
// list below each home, the ".config/…" ones below XDG_CONFIG_HOME too and
// the ".local/share/…" ones below XDG_DATA_HOME, and `paths.stores`; none
// that holds `workspace` nor lies inside another.
std::vector<std::filesystem::path> CredentialPaths(const SandboxPaths& paths,
                                                   const std::filesystem::path& workspace);

}  // namespace quorel::tools
