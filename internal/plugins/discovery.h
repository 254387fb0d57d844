#pragma once
// Discovery of plugin folders: the sub-folders of the workspace, of the
// program's folder and of the folder above it that hold a "plugin.json".
// The first manifest of an id wins; the list is ordered by tab position.
// Reads the file system only; thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/plugins/manifest.h"

namespace quorel::plugins {

// Code of the start-up warning for workspace manifests left out because the
// workspace configuration is not trusted.
inline constexpr std::string_view kUntrustedPluginCode = "workspace-config-untrusted-plugin";

struct DiscoverOptions {
  // Whether the workspace's own plugin folders count (the workspace
  // configuration is trusted). The program's folders need no trust.
  bool workspace_trusted = false;
  // The program's folders to search after the workspace; nullopt: ProgramRoots().
  std::optional<std::vector<std::filesystem::path>> program_roots{};
};

// A plugin.json that exists but was left out, and why.
struct Skipped {
  std::filesystem::path path;
  std::string reason;
};

struct Discovery {
  std::vector<Manifest> manifests;
  // Manifests that could not be read or decoded, and links refused.
  std::vector<Skipped> skipped;
  // Workspace plugin.json files left out because the workspace is not trusted.
  std::vector<std::filesystem::path> untrusted;
};

// The folders of the program to search: the folder of the running executable
// (from /proc/self/exe) and its parent; for a program in a shared system
// folder (/usr/bin, /usr/local/bin, /bin) the parent is replaced by
// <prefix>/share/quorel. Empty when the executable's path is unknown.
std::vector<std::filesystem::path> ProgramRoots();
// The same for a given executable path (for tests).
std::vector<std::filesystem::path> ProgramRootsFor(const std::filesystem::path& exe);

// Searches `root` (the workspace; an empty root gives no manifests at all) and
// then the program's folders. In each root, in name order, every real folder
// but ".quorel" and ".git" may hold a plugin.json; a folder reached through a
// symbolic link, a plugin.json that is a link or not a regular file, one
// larger than kMaxManifestBytes and one that does not decode are left out
// (and listed in `skipped`); a missing one is passed over silently.
Discovery DiscoverAll(const std::filesystem::path& root, const DiscoverOptions& options);
// The manifests of DiscoverAll.
std::vector<Manifest> Discover(const std::filesystem::path& root, const DiscoverOptions& options);

// One log line per left-out manifest, with "⚠ plugin" and its path and
// reason (the workspace's untrusted ones are the caller's to report).
void LogSkipped(const Discovery& d);
// The Russian start-up warning for workspace manifests left out for want of
// trust; empty when there are none.
std::string UntrustedWarning(const Discovery& d, std::string_view trust_variable);

}  // namespace quorel::plugins
