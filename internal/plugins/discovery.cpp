/*
 * Finds plugin manifests one folder below each search root and decodes them. DiscoverAll runs
 * SearchRoot over the workspace first and then over the program's folders, passing along one set
 * of seen ids and one result, so earlier roots take precedence, and finally sorts by tab position.
 * A manifest that cannot be used does not stop the search: it is recorded with a reason, or set
 * aside as untrusted. LogSkipped and UntrustedWarning turn those two lists into text for the user.
 */
#include "internal/plugins/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/beneath.h"
#include "internal/base/file.h"
#include "internal/base/log.h"

namespace quorel::plugins {
namespace {

namespace fs = std::filesystem;

// Folders of executables shared by many programs, and the prefix each one
// belongs to: their parent is no folder of ours.
struct SystemBin {
  std::string_view bin;
  std::string_view prefix;
};
constexpr SystemBin kSystemBins[] = {
    {"/usr/bin", "/usr"},           {"/usr/sbin", "/usr"}, {"/bin", "/usr"},
    {"/sbin", "/usr"},              {"/usr/local/bin", "/usr/local"},
    {"/usr/local/sbin", "/usr/local"},
};

enum class RootKind { kWorkspace, kProgram };

void SearchRoot(const fs::path& root, RootKind kind, bool trusted,
                std::unordered_set<std::string>& seen, Discovery& out) {
  auto folder = base::OpenFolder(root);
  if (!folder) return;  // an unreadable root is passed over
  auto names = base::ListFolder(folder->get());
  if (!names) return;
  // Name order makes the result repeatable: it decides which of two equal ids in a root wins and
  // how equal tab positions line up.
  std::ranges::sort(*names);
  const std::string file(kManifestFile);
  for (const std::string& name : *names) {
    if (name == ".quorel" || name == ".git") continue;
    const std::string relative = name + "/" + file;
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Only a real folder is a plugin folder; a link that leads to one with a
      // manifest is worth a word, other links (and files) are not.
      struct stat target {};
      if (::fstatat(folder->get(), relative.c_str(), &target, 0) == 0) {
        out.skipped.push_back(
            {root / relative, "папка плагина — символическая ссылка; читаются только настоящие "
                              "папки"});
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    struct stat mst {};
    if (::fstatat(folder->get(), relative.c_str(), &mst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Comes before the checks and the read below, so an untrusted manifest is never opened: even a
    // broken one lands in untrusted, and its id stays free for the program's folders.
    if (kind == RootKind::kWorkspace && !trusted) {
      out.untrusted.push_back(root / relative);
      continue;
    }
    if (S_ISLNK(mst.st_mode)) {
      out.skipped.push_back({root / relative, "plugin.json — символическая ссылка"});
      continue;
    }
    // Stops a FIFO before it is opened for reading, which could block until a writer came; folders
    // and devices end here too.
    if (!S_ISREG(mst.st_mode)) {
      out.skipped.push_back({root / relative, "plugin.json — не обычный файл"});
      continue;
    }
    // Read with no link allowed anywhere on the way: a folder swapped for a
    // link since the look above fails here instead of leading elsewhere.
    auto data = base::ReadFile(
        base::FileBeneath{.root = root, .relative = relative, .links = base::BeneathLinks::kNoLinks},
        kMaxManifestBytes);
    if (!data) {
      out.skipped.push_back({root / relative, data.error().What()});
      continue;
    }
    auto manifest = ParseManifest(*data);
    if (!manifest) {
      out.skipped.push_back({root / relative, manifest.error().What()});
      continue;
    }
    // Reached only after a successful parse, so a broken manifest cannot claim an id. Later
    // duplicates are dropped without an entry in skipped.
    if (!seen.insert(manifest->id).second) continue;  // the first one found wins
    out.manifests.push_back(std::move(*manifest));
  }
}

}  // namespace

std::vector<fs::path> ProgramRootsFor(const fs::path& exe) {
  std::vector<fs::path> roots;
  if (exe.empty() || !exe.has_parent_path()) return roots;
  // Works on the text alone: /usr/bin/../bin/x gives /usr/bin and so matches the table.
  const fs::path dir = exe.parent_path().lexically_normal();
  roots.push_back(dir);
  for (const SystemBin& s : kSystemBins) {
    if (dir == fs::path(s.bin)) {
      roots.push_back(fs::path(s.prefix) / "share" / "quorel");
      return roots;
    }
  }
  const fs::path parent = dir.parent_path();
  // For /x the folder is "/", whose parent is "/" again; for bin/x the parent is empty. Either way
  // the folder is the only root.
  if (!parent.empty() && parent != dir) roots.push_back(parent);
  return roots;
}

std::vector<fs::path> ProgramRoots() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return ProgramRootsFor(exe);
}

Discovery DiscoverAll(const fs::path& root, const DiscoverOptions& options) {
  Discovery out;
  if (root.empty()) return out;
  std::unordered_set<std::string> seen;
  SearchRoot(root, RootKind::kWorkspace, options.workspace_trusted, seen, out);
  // An empty list from the caller means no program folders at all; only nullopt falls back to the
  // running executable.
  const std::vector<fs::path> program =
      options.program_roots ? *options.program_roots : ProgramRoots();
  for (const fs::path& r : program) SearchRoot(r, RootKind::kProgram, true, seen, out);
  // Must be stable: equal positions keep the order of discovery, workspace before program.
  std::ranges::stable_sort(out.manifests, {}, [](const Manifest& m) { return m.tab.position; });
  return out;
}

std::vector<Manifest> Discover(const fs::path& root, const DiscoverOptions& options) {
  return DiscoverAll(root, options).manifests;
}

void LogSkipped(const Discovery& d) {
  for (const Skipped& s : d.skipped) {
    base::LogLine(fmt::format("⚠ plugin {}: пропущен: {}", s.path.string(), s.reason));
  }
}

std::string UntrustedWarning(const Discovery& d, std::string_view trust_variable) {
  if (d.untrusted.empty()) return {};
  std::string paths;
  for (const fs::path& p : d.untrusted) {
    if (!paths.empty()) paths += ", ";
    paths += p.string();
  }
  return fmt::format(
      "Плагины из рабочей папки не включены ({}): файлы лежат в рабочей папке и могли приехать "
      "из чужого репозитория. Если это ваши файлы — выставьте {}=1.",
      paths, trust_variable);
}

}  // namespace quorel::plugins
