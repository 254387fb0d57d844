#pragma once
// Recent documents of module windows: each module's own list of the paths
// shown in its window (newest first, ".recent.json" in the modules root),
// merged for display with the desktop's recently used files of the formats
// the module declares ("recently-used.xbel"). Thread-safe.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::modules {

inline constexpr size_t kRecentLimit = 10;
inline constexpr std::chrono::seconds kOSRecentTTL{30};

// One file the desktop lists as recently used.
struct OSRecentFile {
  std::string path;
  std::string ext;  // lower case with its dot; empty when none
  std::chrono::system_clock::time_point at{};
};

// The files of an XBEL bookmark list (local "file://" entries whose target
// exists and is no folder), newest first. Text that is not XBEL yields nothing.
std::vector<OSRecentFile> ParseXbel(std::string_view xml);
// $XDG_DATA_HOME/recently-used.xbel, else ~/.local/share/recently-used.xbel.
std::filesystem::path XbelPath();

// The own list, then the desktop's files of the wanted formats (compared in
// lower case, dot included), without duplicates by cleaned, lower-cased path,
// at most 10. Without formats the own list comes back unchanged.
std::vector<std::string> MergeRecent(const std::vector<std::string>& own,
                                     const std::vector<std::string>& formats,
                                     const std::vector<OSRecentFile>& os_files);

class RecentStore {
 public:
  // `xbel` empty: XbelPath().
  explicit RecentStore(std::filesystem::path root, std::filesystem::path xbel = {});

  std::vector<std::string> Documents(const std::string& id);
  void Record(const std::string& id, const std::string& path);
  void Forget(const std::string& id);
  // The desktop's recent files, read again at most every 30 seconds.
  std::vector<OSRecentFile> OSFiles();

 private:
  void LoadLocked();
  void Save(std::map<std::string, std::vector<std::string>> lists);

  const std::filesystem::path root_;
  const std::filesystem::path xbel_;
  std::mutex mu_;  // guards lists_ and loaded_
  std::map<std::string, std::vector<std::string>> lists_;
  bool loaded_ = false;
  std::mutex os_mu_;  // guards the cache, held for a whole read
  std::vector<OSRecentFile> os_cache_;
  std::optional<std::chrono::steady_clock::time_point> os_at_;
};

}  // namespace quorel::modules
