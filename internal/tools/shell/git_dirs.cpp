#include "internal/tools/shell/git_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// Git reads a `.git` file up to this size (and a `commondir` file whole).
constexpr size_t kGitFileLimit = size_t{1} << 20;

// The entries of a folder that make git take it for a git folder, of any
// kind: git follows links to each of them (a HEAD link names its branch).
struct Entries {
  bool head = false;
  bool config = false;
  bool commondir = false;
  bool objects = false;
};

void AddDir(GitDirScan& scan, fs::path dir) {
  dir = dir.lexically_normal();
  if (std::find(scan.dirs.begin(), scan.dirs.end(), dir) == scan.dirs.end()) {
    scan.dirs.push_back(std::move(dir));
  }
}

// The text of a file git reads as one path (a `.git` file, `commondir`):
// all of it up to the limit, less the line ends at its end, as git takes it.
std::optional<std::string> PathFileText(const fs::path& file) {
  base::Result<std::string> text = base::ReadFile(file, kGitFileLimit);
  if (!text) return std::nullopt;
  std::string out = std::move(*text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The folder a `.git` file ("gitdir: <path>") or link names, resolved from
// the folder holding it; empty when it names none.
fs::path NamedGitDir(const fs::path& holder, const fs::path& dot_git, bool link) {
  std::error_code ec;
  if (link) {
    fs::path target = fs::read_symlink(dot_git, ec);
    if (ec) return {};
    return target.is_absolute() ? target : holder / target;
  }
  std::optional<std::string> text = PathFileText(dot_git);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text || !text->starts_with(kPrefix) || text->size() == kPrefix.size()) return {};
  fs::path target(text->substr(kPrefix.size()));
  return target.is_absolute() ? target : holder / target;
}

// A folder still to be looked through.
struct Pending {
  fs::path path;
  bool root = false;
};

// Lists one folder: notes it when it is a git folder, notes the `.git`
// entries it holds and adds the folders their files and links name, and
// queues the folders below it (those of a git folder too: git takes a
// folder anywhere for one, also inside another's objects). False when the
// entry limit was reached.
bool Visit(const Pending& folder, size_t& budget, GitDirScan& scan, std::vector<Pending>& queue) {
  int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder that went away or that nobody may read holds nothing git can
    // use; one that cannot be reached by its name (too deep) could.
    if (errno != ENOENT && errno != EACCES && errno != ENOTDIR && errno != ELOOP) {
      scan.complete = false;
    }
    return true;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    ::close(fd);
    return true;
  }
  Entries entries;
  std::vector<std::string> folders;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0) {
      scan.complete = false;
      return false;
    }
    --budget;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_UNKNOWN;
    }
    if (name == ".git") {
      if (!folder.root) scan.nested.push_back(folder.path / name);
      if (type != DT_DIR) {
        fs::path named = NamedGitDir(folder.path, folder.path / name, type == DT_LNK);
        if (!named.empty()) AddDir(scan, std::move(named));
        continue;
      }
    }
    entries.head |= name == "HEAD";
    entries.config |= name == "config";
    entries.commondir |= name == "commondir";
    entries.objects |= name == "objects";
    if (type == DT_DIR) folders.emplace_back(name);
  }
  // What git would take for a git folder: a HEAD beside objects, a
  // configuration or a pointer to the common folder. (A reflog folder, HEAD
  // beside refs, is none.)
  if (entries.head && (entries.objects || entries.config || entries.commondir)) {
    AddDir(scan, folder.path);
  }
  for (std::string& name : folders) queue.push_back({folder.path / name, false});
  return true;
}

}  // namespace

GitDirScan FindGitDirs(const fs::path& root, size_t max_entries) {
  GitDirScan scan;
  size_t budget = max_entries;
  // Depth first with a queue of names, so that no folder stays open while
  // those below it are read: however deep the tree, neither the stack nor
  // the open descriptors grow with it.
  std::error_code ec;
  fs::path start = fs::canonical(root, ec);
  if (ec) start = root;
  std::vector<Pending> queue = {{std::move(start), true}};
  while (!queue.empty()) {
    Pending folder = std::move(queue.back());
    queue.pop_back();
    if (!Visit(folder, budget, scan, queue)) break;
  }
  return scan;
}

std::vector<fs::path> GitDirConfigFiles(const fs::path& git_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  auto add = [&](fs::path file) {
    if (fs::is_regular_file(file, ec) &&
        std::find(files.begin(), files.end(), file) == files.end()) {
      files.push_back(std::move(file));
    }
  };
  add(git_dir / "config");
  add(git_dir / "config.worktree");
  if (std::optional<std::string> common = PathFileText(git_dir / "commondir")) {
    fs::path dir(std::move(*common));
    if (!dir.empty()) add((dir.is_absolute() ? dir : git_dir / dir).lexically_normal() / "config");
  }
  return files;
}

bool MayNameAny(std::string_view config, const std::vector<std::string>& names) {
  auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  };
  size_t i = 0;
  std::string word;
  while (i < config.size()) {
    while (i < config.size() && !word_char(config[i])) ++i;
    size_t start = i;
    while (i < config.size() && word_char(config[i])) ++i;
    if (i == start) break;
    word = base::ToLowerAscii(config.substr(start, i - start));
    if (word == "include" || word == "includeif") return true;
    if (std::find(names.begin(), names.end(), word) != names.end()) return true;
  }
  return false;
}

}  // namespace quorel::tools
