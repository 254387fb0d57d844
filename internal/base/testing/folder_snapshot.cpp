/*
 * Walks a folder recursively and describes each entry in one string, so that two snapshots taken
 * at different times can be compared as maps.
 */
#include "internal/base/testing/folder_snapshot.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace quorel::base::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> FolderSnapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // lstat describes a symbolic link itself, where stat would describe the link's target.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string text = std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_size) + ":" +
                       std::to_string(st.st_mode);
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      text += ":" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[fs::relative(e.path(), folder).string()] = text;
  }
  return out;
}

}  // namespace quorel::base::testing
