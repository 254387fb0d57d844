#pragma once
// What never enters a snapshot and is never written or removed by a restore:
// the workspace's state folder and the user's own repository, the session
// database files wherever they lie, and the program's own folders (the
// snapshot store, the per-user folder) when they lie inside the workspace,
// as they do when the workspace is the home folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::checkpoint {

class PrivatePaths {
 public:
  // `folders`: absolute folders of the program's own; those inside
  // `workspace` are kept private, the others ignored.
  PrivatePaths(const std::filesystem::path& workspace,
               const std::vector<std::filesystem::path>& folders);

  // The lines of the private repository's info/exclude file.
  std::string ExcludeLines() const;
  // Pathspecs that keep a checkout off the private paths (for snapshots
  // taken before they were excluded).
  std::vector<std::string> CheckoutExcludes() const;
  // Whether a workspace path as git lists it ('/'-separated, relative) is private.
  bool Contains(std::string_view path) const;

 private:
  // '/'-separated folders relative to the workspace, without a trailing '/'.
  std::vector<std::string> folders_;
};

}  // namespace quorel::checkpoint
