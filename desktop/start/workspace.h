#pragma once
// Which folder is the workspace: decided at every start from the welcome
// settings and the launch folder, with the user's work moved out of the
// program's own folder when it was started from there. Paths are compared
// exactly (Linux file systems tell letter case apart).

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/start/welcome_settings.h"
#include "internal/base/result.h"

namespace quorel::desktop {

// The user's Documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs, else
// ~/Documents; empty when no home folder is known.
std::filesystem::path DocumentsDir();
// DocumentsDir()/quorel; the current folder when Documents is unknown.
std::filesystem::path DefaultWorkspaceDir();
// The folder of the program file, whose own files never move.
std::filesystem::path InstallDir();

enum class WorkspaceAction { kUseChoice, kMigrateInstall, kUseLaunch, kFresh };

WorkspaceAction DecideWorkspace(const std::string& stored, bool chosen, bool launch_is_install,
                                bool launch_has_work);

struct WorkspaceResolution {
  std::string path;
  std::string source;  // "chosen", "launch", "default", "moved"
  std::string moved_from;
  std::vector<std::string> left_behind;
  std::string left_behind_from;
};

// The folders the decision looks at; the real ones come from the functions
// above, tests give their own.
struct WorkspaceFolders {
  std::filesystem::path launch;
  std::filesystem::path install;
  std::filesystem::path default_dir;
  std::filesystem::path welcome;  // the welcome settings file (empty: none)
};
WorkspaceFolders CurrentWorkspaceFolders();

// The start-up decision and its actions (writes of the welcome settings, the
// migration). Never fails: failures are logged and fall back.
WorkspaceResolution ResolveWorkspace(const WelcomeConfig& config, const WorkspaceFolders& folders);

// Copies the work folders (".quorel", "mailing") and loose files of `source`
// into `target`, never overwriting a file and never changing `source`. Returns
// the names left behind (other folders, links and special files).
base::Result<std::vector<std::string>> MigrateWorkspaceOut(const std::filesystem::path& source,
                                                           const std::filesystem::path& target);

// Absolute and lexically normal, without a trailing separator.
std::filesystem::path AbsClean(const std::filesystem::path& p);
// `child` strictly inside `parent` (after cleaning).
bool IsSubPath(const std::filesystem::path& child, const std::filesystem::path& parent);
bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b);
// A folder holds work when its ".quorel" is a folder.
bool HoldsWork(const std::filesystem::path& folder);

}  // namespace quorel::desktop
