#pragma once
// The workspace root and the folders derived from it: the workspace state folder
// (".quorel") and the per-machine folder outside the workspace. Set once at start
// and read whenever a path is built, so a later SetRoot moves every user at once.
// Thread-safe; only the two Make functions create folders.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::apppaths {

// The workspace root; before SetRoot, the process's current folder (absolute).
std::filesystem::path Root();
// Sets the root (made absolute). Blank text leaves it unchanged.
void SetRoot(std::string_view folder);
// Root() / ".quorel".
std::filesystem::path Dir();
// Refuses a workspace whose ".quorel" is a link leading out of it (a cloned
// repository could point the program's state files anywhere); a missing
// folder, or a link that stays inside the workspace, is fine.
base::Result<> CheckStateFolder(const std::filesystem::path& workspace);
// The per-machine folder with `parts` appended: <user config>/quorel/machine, or
// Dir()/machine when no user configuration folder is known.
std::filesystem::path MachineDir(std::initializer_list<std::string_view> parts = {});
// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> UserConfigDir();
// The per-user folder of the program (welcome settings, session database, user
// hooks, personal skills): UserConfigDir()/quorel, or Dir() when unknown.
std::filesystem::path UserDir();

// Creates `folder` and its missing parents, each readable by the user alone
// (0700) from the start. An existing folder is left as it is.
base::Result<> MakePrivateFolder(const std::filesystem::path& folder);
// Makes UserDir() as MakePrivateFolder does, and tightens it to 0700 when it
// exists, is the user's, and others may enter it. Returns its path.
base::Result<std::filesystem::path> MakeUserDir();

}  // namespace quorel::apppaths
