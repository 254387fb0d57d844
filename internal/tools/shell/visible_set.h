#pragma once
// What a read-only command sees: the workspace, the system's folders, the
// toolchains' folders that the passed variables and PATH name, empty folders
// over the private ones and the host's sockets' places, and what is hidden
// in all that. Thread-safe.

#include <filesystem>
#include <string>
#include <vector>

#include "internal/tools/shell/sandbox.h"

namespace quorel::tools {

// A folder a read-only command gets empty (the places of the host's
// sockets, the runtime folder, the private folders), resolved and existing;
// `scratch` tells which of them stay writable. A folder that lies in another is
// left out (empty with it), unless the workspace, bound back over the
// other, holds it.
struct FreshFolder {
  std::filesystem::path path;
  bool scratch = false;
};

// What a read-only command sees of the file system besides the workspace:
// the system's folders (links kept as links) and the toolchains' folders,
// resolved, none inside another.
struct SystemEntry {
  std::filesystem::path path;
  std::filesystem::path link;  // where a link points, as it is written; empty for a folder
};
struct ReadOnlyView {
  std::vector<SystemEntry> system;
  std::vector<std::filesystem::path> toolchains;
  // The folders bound: the system's that are no links, and the toolchains'.
  std::vector<std::filesystem::path> Folders() const {
    std::vector<std::filesystem::path> out;
    for (const SystemEntry& e : system) {
      if (e.link.empty()) out.push_back(e.path);
    }
    out.insert(out.end(), toolchains.begin(), toolchains.end());
    return out;
  }
};

// What a read-only command sees and what is hidden in it.
struct ReadOnlyPlan {
  ReadOnlyView view;
  std::vector<FreshFolder> fresh;
  std::vector<std::filesystem::path> hidden;
};

// The plan for `workspace` (resolved; empty: none). `closed`: with the
// closed entries of a program run as root (closed_entries.h).
ReadOnlyPlan PlanReadOnly(const SandboxPaths& paths, const std::filesystem::path& workspace,
                          bool closed);

// Whether a read-only command for `workspace` (resolved) sees each of
// `paths`, as Sandbox::ReadOnlySees tells.
bool ReadOnlyPlanSees(const SandboxPaths& sandbox_paths,
                      const std::vector<std::filesystem::path>& paths,
                      const std::filesystem::path& workspace);

// The toolchains' folders the passed variables name (GOROOT, JAVA_HOME, …)
// and of each PATH element `…/bin` (or sbin) its parent, from the process's
// environment.
std::vector<std::filesystem::path> ToolchainsFromEnvironment();

}  // namespace quorel::tools
