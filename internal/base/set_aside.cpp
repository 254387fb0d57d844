#include "internal/base/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>

#include <cerrno>

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace quorel::base {
namespace {

// Names tried before giving up when earlier copies share the same second.
constexpr int kMaxSuffix = 100;

std::string CompactUtc(WallTime now) {
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

Result<std::filesystem::path> SetAsideCorrupt(const std::filesystem::path& path, WallTime now) {
  return SetAside(path, "corrupt", now);
}

Result<std::filesystem::path> SetAside(const std::filesystem::path& path, std::string_view tag,
                                       WallTime now) {
  const std::string base_name =
      fmt::format("{}.{}-{}", path.filename().string(), tag, CompactUtc(now));
  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::filesystem::path target =
        path.parent_path() / (n == 1 ? base_name : fmt::format("{}-{}", base_name, n));
    // Never replace an earlier copy: the kernel refuses when the name is taken.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    const int err = errno;
    if (err == EEXIST) continue;
    if (err != EINVAL && err != ENOSYS) {
      return Fail("set aside {}: {}", path.string(),
                  std::error_code(err, std::generic_category()).message());
    }
    // A file system without that flag: check, then rename.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
    std::filesystem::rename(path, target, ec);
    if (ec) return Fail("set aside {}: {}", path.string(), ec.message());
    return target;
  }
  return Fail("set aside {}: too many earlier copies", path.string());
}

}  // namespace quorel::base
