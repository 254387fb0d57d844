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
  // The workspace's state folder (.quorel, resolved; empty when there is no
  // such folder): a read-only command gets it empty but for `notes`, its
  // entries that hold no secret by design (StateNotes) and are no links.
  std::filesystem::path state;
  std::vector<std::filesystem::path> notes;
  // The kernel's folders shown whole, read-only: /proc (the sandbox's own)
  // and /sys, where they exist.
  std::vector<std::filesystem::path> kernel;
  // What there is of /dev: the entries of the sandbox's own small one
  // (bubblewrap's: null, zero, full, random, urandom, tty, pts, ptmx, the
  // links to the descriptors; its shm is a fresh folder).
  std::vector<std::filesystem::path> devices;
  // Every place the command sees, as the plan's parts above name them: the
  // system's entries (links too) and the toolchains', the kernel's folders,
  // the devices and `workspace` (when not empty); what is hidden, fresh or
  // outside the notes within them is told apart by ReadOnlyPlanSees.
  std::vector<std::filesystem::path> Places(const std::filesystem::path& workspace) const;
};

// The entries of the workspace's state folder that hold no secret by design
// and that read-only commands see: the agent's plan, rules, task list,
// memory, skills and the list of active modules. Nothing else of the folder
// is there for them, whatever it is called or however deep it lies.
const std::vector<std::string>& StateNotes();

// The plan for `workspace` (resolved; empty: none).
ReadOnlyPlan PlanReadOnly(const SandboxPaths& paths, const std::filesystem::path& workspace);

// Whether a read-only command for `workspace` (resolved) sees each of
// `paths`, as Sandbox::ReadOnlySees tells.
bool ReadOnlyPlanSees(const SandboxPaths& sandbox_paths,
                      const std::vector<std::filesystem::path>& paths,
                      const std::filesystem::path& workspace);

// What the toolchains that the process's environment names need to run:
// the installations (GOROOT, JAVA_HOME, …) whole, of a prefix (VIRTUAL_ENV,
// CONDA_PREFIX, CARGO_HOME, and the parent of a PATH element `…/bin`) its
// program and library folders only, GOBIN and every PATH element. Nothing of
// the users' configuration, caches or search paths.
std::vector<std::filesystem::path> ToolchainsFromEnvironment();

}  // namespace quorel::tools
