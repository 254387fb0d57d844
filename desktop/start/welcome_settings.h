#pragma once
// The welcome settings: a small per-user JSON file (welcome.json in the
// program's per-user folder) with the start-up effects level and language and
// the workspace decision. Keys this program does not know survive every
// rewrite. Not locked: its writers are the start-up and two page operations.

#include <filesystem>
#include <string>

#include "internal/base/result.h"

namespace quorel::desktop {

struct WelcomeConfig {
  std::string effects;               // "effects"
  std::string lang;                  // "lang"
  std::string workspace;             // "workspace"
  bool workspace_chosen = false;     // "workspace_chosen"
  std::string workspace_moved_from;  // "workspace_moved_from"
};

// <user config>/quorel: the folder of welcome.json, startup-error.log and,
// by default, the session database; empty when the user's configuration
// folder is unknown.
std::filesystem::path UserFolder();
// UserFolder()/welcome.json, or empty.
std::filesystem::path WelcomePath();
// UserFolder()/quorel.db, or quorel.db in the current folder.
std::filesystem::path DefaultDbPath();

// Reads the file; any failure gives the empty record.
WelcomeConfig LoadWelcomeConfig(const std::filesystem::path& path);

// Sets "workspace", "workspace_chosen" and (when not empty; else removed)
// "workspace_moved_from", keeping every other key; written atomically with
// sorted keys and two-space indentation.
base::Result<> WriteWorkspaceChoiceAt(const std::filesystem::path& path, const std::string& folder,
                                      const std::string& moved_from, bool chosen);
// Removes "workspace_moved_from"; writes nothing when it is absent.
base::Result<> ClearWorkspaceMovedFromAt(const std::filesystem::path& path);

}  // namespace quorel::desktop
