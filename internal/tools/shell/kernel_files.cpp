#include "internal/tools/shell/kernel_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// How deep and how much of an entry of /proc is searched for a writable file.
constexpr int kScanDepth = 6;
constexpr size_t kScanEntries = 20000;

bool IsNumber(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether a file of this mode is one that its owner may write and others may
// not: a file that everyone may write (/proc/pressure/*) is meant for
// everyone, and changes nothing beyond the open file.
bool OwnerWritable(mode_t mode) { return (mode & S_IWUSR) != 0 && (mode & S_IWOTH) == 0; }

// Whether `path` (a folder) holds such a file, without following links. A
// folder too large or deep to search counts as holding one.
bool HoldsWritable(const fs::path& path, int depth, size_t& budget) {
  if (depth < 0) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(path.c_str()), ::closedir);
  if (!listing) return false;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0) return true;
    --budget;
    const fs::path child = path / name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (HoldsWritable(child, depth - 1, budget)) return true;
    } else if (OwnerWritable(st.st_mode)) {
      return true;
    }
  }
  return false;
}

std::vector<fs::path> FindWritableProcEntries() {
  std::vector<fs::path> out;
  struct stat st;
  if (::lstat("/proc/sys", &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back("/proc/sys");
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc"), ::closedir);
  if (!listing) return out;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    // The per-process folders are the command's own (its PID namespace);
    // self, thread-self, net and mounts are links into them. Bubblewrap
    // itself binds /proc/sysrq-trigger, /proc/irq and /proc/bus read-only
    // where its setup may write them (root), but not /proc/sys, whose
    // folders no one may write while root may write its files.
    if (name == "." || name == ".." || IsNumber(name) || name == "sys" || name == "sysrq-trigger" ||
        name == "irq" || name == "bus") {
      continue;
    }
    const fs::path path = fs::path("/proc") / name;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    size_t budget = kScanEntries;
    if (S_ISDIR(st.st_mode) ? HoldsWritable(path, kScanDepth, budget) : OwnerWritable(st.st_mode)) {
      out.push_back(path);
    }
  }
  return out;
}

}  // namespace

const std::vector<fs::path>& WritableProcEntries() {
  static const std::vector<fs::path> entries = FindWritableProcEntries();
  return entries;
}

const std::vector<fs::path>& UnreadableProcEntries() {
  static const std::vector<fs::path> entries = [] {
    std::vector<fs::path> out;
    struct stat st;
    if (::lstat("/proc/keys", &st) == 0 && S_ISREG(st.st_mode)) out.emplace_back("/proc/keys");
    return out;
  }();
  return entries;
}

}  // namespace quorel::tools
