/*
 * Settles which folder the program works in at start-up and copies existing work out of the
 * program's own folder. CurrentWorkspaceFolders collects the candidate paths, DecideWorkspace
 * turns four facts into an action, and ResolveWorkspace carries it out and records the folder in
 * the welcome settings. Migration lists the top level of the source, sorts the entries into
 * copied, skipped and left behind, and uses the two copy helpers, which leave existing files
 * alone. Paths are compared as cleaned text throughout, so links are not resolved.
 */
#include "desktop/start/workspace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::desktop {
namespace {

namespace fs = std::filesystem;

// The only folders that migrate. Other folders at the top level are reported as left behind.
constexpr std::string_view kWorkDirs[] = {".quorel", "mailing"};
// These names are passed over whether they are files or folders: neither copied nor reported as
// left behind.
constexpr std::string_view kProgramArtifacts[] = {
    "quorel", "quorel.old", "quorel.new", "quorel-uninstall", "teamchat", "quorel-diag.json"};

bool InList(std::string_view name, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view n) { return base::EqualFoldAscii(n, name); });
}

std::string Join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

base::Result<> CopyFileIfAbsent(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // symlink_status looks at the name itself, not at what a link points to, so even a dangling link
  // in the target counts as taken and is left alone.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    if (!ec) return base::Ok();  // a file is never overwritten
    if (ec != std::errc::no_such_file_or_directory) {
      return base::Fail("workspace: проверить {}: {}", target.string(), ec.message());
    }
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return base::Fail("workspace: создать {}: {}", target.parent_path().string(), ec.message());
  // The limit is 2^34 bytes, or 16 GiB. The whole content is held in memory between the read and
  // the write.
  base::Result<std::string> data = base::ReadFile(source, size_t{1} << 34);
  if (!data) return base::Fail("workspace: открыть {}: {}", source.string(), data.error().What());
  // The atomic write leaves no half-copied file behind under the target name.
  base::Result<> written = base::WriteFileAtomic(target, *data, 0644);
  if (!written) {
    if (base::Exists(target)) return base::Ok();
    return base::Fail("workspace: копировать в {}: {}", target.string(), written.error().What());
  }
  return base::Ok();
}

// Merges a tree into the target: folders that exist are reused, and files are filled in only where
// the name is free. The first error ends the walk, and what was copied before it stays in place.
base::Result<> CopyTreeIfAbsent(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(source, ec);
  if (ec) return base::Fail("workspace: посмотреть {}: {}", source.string(), ec.message());
  if (st.type() == fs::file_type::directory) {
    fs::create_directories(target, ec);
    if (ec) return base::Fail("workspace: создать {}: {}", target.string(), ec.message());
    // The listing is finished and sorted before copying starts, so the copy order, and with it the
    // first error reported, doesn't depend on the order the file system returns.
    std::vector<fs::path> entries;
    // Stepping with increment(ec) reports a read error through ec instead of throwing. The loop
    // ends on it, so ec has to be checked afterwards to tell an error from a normal end.
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec) return base::Fail("workspace: прочитать {}: {}", source.string(), ec.message());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& e : entries) {
      QUOREL_RETURN_IF_ERROR(CopyTreeIfAbsent(e, target / e.filename()));
    }
    return base::Ok();
  }
  if (st.type() != fs::file_type::regular) return base::Ok();  // links and special files
  return CopyFileIfAbsent(source, target);
}

// Stores the folder with chosen set to false, so the next start decides again from the launch
// folder. A failed write is only logged. failure_format is read at run time and may use two
// placeholders, first the folder and then the error text; asking for more would throw.
void WriteChoice(const fs::path& welcome, const fs::path& folder, const std::string& moved_from,
                 std::string_view failure_format) {
  base::Result<> r = WriteWorkspaceChoiceAt(welcome, folder.string(), moved_from, false);
  if (!r) {
    base::LogLine(fmt::format(fmt::runtime(failure_format), folder.string(), r.error().What()));
  }
}

}  // namespace

// "/a/./b/" becomes "/a/b". The size check keeps the root "/" from being stripped to nothing. If
// the absolute path can't be formed, the input comes back unchanged.
fs::path AbsClean(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  abs = abs.lexically_normal();
  std::string s = abs.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool SamePath(const fs::path& a, const fs::path& b) { return AbsClean(a) == AbsClean(b); }

bool IsSubPath(const fs::path& child, const fs::path& parent) {
  std::string c = AbsClean(child).string();
  std::string p = AbsClean(parent).string();
  if (c == p) return false;
  // The added slash makes the prefix end at a folder boundary: "/a/bc" is not inside "/a/b", while
  // "/a/b/c" is. The root already ends in one.
  if (p.empty() || p.back() != '/') p += '/';
  return c.starts_with(p);
}

bool HoldsWork(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder / ".quorel", ec);
}

fs::path DocumentsDir() {
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || *home_env == '\0') return {};
  const fs::path home(home_env);
  fs::path config = home / ".config";
  // A relative XDG_CONFIG_HOME is ignored and ~/.config stays in use.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') config = x;
  // user-dirs.dirs holds lines like XDG_DOCUMENTS_DIR="$HOME/Documents".
  base::Result<std::string> dirs = base::ReadFile(config / "user-dirs.dirs", 64 * 1024);
  if (dirs) {
    std::string_view rest = *dirs;
    while (!rest.empty()) {
      // Without a final newline nl is npos, so the last line is taken whole and rest becomes
      // empty, which ends the loop.
      const size_t nl = rest.find('\n');
      std::string_view line = base::TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
      if (!line.starts_with(kKey)) continue;
      std::string_view value = line.substr(kKey.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      std::string path;
      // substr(5) drops the five characters of "$HOME": with the home folder /h, "$HOME/Dokumente"
      // gives /h/Dokumente. A value that starts with neither "$HOME" nor a slash leaves path
      // empty, and the search goes on with the next line.
      if (value.starts_with("$HOME")) {
        path = home.string() + std::string(value.substr(5));
      } else if (value.starts_with("/")) {
        path = std::string(value);
      }
      // A documents folder equal to the home folder means "not set".
      if (!path.empty() && !SamePath(path, home)) return fs::path(path);
    }
  }
  return home / "Documents";
}

fs::path DefaultWorkspaceDir() {
  fs::path docs = DocumentsDir();
  if (!docs.empty()) return docs / "quorel";
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return "quorel";
}

fs::path InstallDir() {
  std::error_code ec;
  // On Linux this link names the running program file. If it can't be read the result is empty,
  // and ResolveWorkspace then treats no folder as the install folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

WorkspaceFolders CurrentWorkspaceFolders() {
  WorkspaceFolders f;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  f.launch = ec ? fs::path(".") : AbsClean(cwd);
  f.install = InstallDir();
  f.default_dir = DefaultWorkspaceDir();
  f.welcome = WelcomePath();
  return f;
}

// A blank stored path cancels the chosen flag: stored "  " with chosen true and work in the launch
// folder gives kUseLaunch. A stored path that was not chosen has no influence at all.
WorkspaceAction DecideWorkspace(const std::string& stored, bool chosen, bool launch_is_install,
                                bool launch_has_work) {
  if (!base::TrimSpace(stored).empty() && chosen) return WorkspaceAction::kUseChoice;
  if (launch_is_install) {
    return launch_has_work ? WorkspaceAction::kMigrateInstall : WorkspaceAction::kFresh;
  }
  return launch_has_work ? WorkspaceAction::kUseLaunch : WorkspaceAction::kFresh;
}

WorkspaceResolution ResolveWorkspace(const WelcomeConfig& config, const WorkspaceFolders& folders) {
  const fs::path launch = AbsClean(folders.launch);
  const bool is_install = !folders.install.empty() && SamePath(launch, folders.install);
  const WorkspaceAction action =
      DecideWorkspace(config.workspace, config.workspace_chosen, is_install, HoldsWork(launch));
  WorkspaceResolution r;
  std::error_code ec;
  const fs::path default_dir = AbsClean(folders.default_dir);
  switch (action) {
    case WorkspaceAction::kUseChoice:
      r.path = AbsClean(config.workspace).string();
      fs::create_directories(r.path, ec);
      r.source = "chosen";
      // Nothing is written in this case. The earlier source folder is passed along from the
      // record, so the notice lasts until ClearWorkspaceMovedFromAt removes the key.
      r.moved_from = config.workspace_moved_from;
      return r;
    case WorkspaceAction::kUseLaunch:
      r.path = launch.string();
      r.source = "launch";
      WriteChoice(folders.welcome, launch, "", "[workspace] не сохранить рабочую папку {}: {}");
      return r;
    case WorkspaceAction::kFresh:
      r.path = default_dir.string();
      r.source = "default";
      fs::create_directories(default_dir, ec);
      WriteChoice(folders.welcome, default_dir, "",
                  "[workspace] не сохранить рабочую папку {}: {}");
      return r;
    case WorkspaceAction::kMigrateInstall:
      break;
  }
  // The default folder already holds work, so nothing is copied again and files added later to the
  // program's folder stay there. The notice is kept only if it names this same launch folder.
  if (HoldsWork(default_dir)) {
    if (!config.workspace_moved_from.empty() && SamePath(config.workspace_moved_from, launch)) {
      r.moved_from = config.workspace_moved_from;
    }
    WriteChoice(folders.welcome, default_dir, r.moved_from,
                "[workspace] работа уже в {}, но папка не сохранена: {}");
    r.path = default_dir.string();
    r.source = "moved";
    return r;
  }
  base::Result<std::vector<std::string>> left = MigrateWorkspaceOut(launch, default_dir);
  // On failure the program keeps working in its own folder for this start, and the welcome
  // settings are not written.
  if (!left) {
    base::Log("workspace", "перенести работы в {} не удалось: {} — работаю в каталоге программы",
              default_dir.string(), left.error().What());
    r.path = launch.string();
    r.source = "launch";
    return r;
  }
  // The new folder is recorded only after the copy has succeeded, together with the source that
  // the notice will name.
  WriteChoice(folders.welcome, default_dir, launch.string(),
              "[workspace] работы перенесены в {}, но папка не сохранена: {}");
  base::Log("workspace", "работы перенесены из {} в {}", launch.string(), default_dir.string());
  if (!left->empty()) {
    base::Log("workspace", "не перенесено (не работа quorel) в {}: {}", launch.string(),
              Join(*left, ", "));
  }
  r.path = default_dir.string();
  r.source = "moved";
  r.moved_from = launch.string();
  r.left_behind_from = launch.string();
  // The list is moved out last because the log line above still reads it.
  r.left_behind = std::move(*left);
  return r;
}

base::Result<std::vector<std::string>> MigrateWorkspaceOut(const fs::path& source_in,
                                                           const fs::path& target_in) {
  // Blank paths must be caught before cleaning, since AbsClean would turn "  " into a folder of
  // that name below the current one.
  if (base::TrimSpace(source_in.string()).empty() || base::TrimSpace(target_in.string()).empty()) {
    return base::Fail(base::kInvalidArgument, "workspace: не задан источник или цель переноса");
  }
  const fs::path source = AbsClean(source_in);
  const fs::path target = AbsClean(target_in);
  std::vector<std::string> left;
  if (SamePath(source, target)) return left;
  // Copying into a folder inside the source would change the tree being read, as with /ws and
  // /ws/inner. The check comes before anything is created.
  if (IsSubPath(target, source)) {
    return base::Fail(base::kInvalidArgument,
                      "workspace: целевая папка {} лежит внутри рабочей {} — выберите папку вне её",
                      target.string(), source.string());
  }
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // A missing source means there is nothing to move and is a success. Testing it before the target
  // is created avoids leaving an empty target folder.
  if (ec == std::errc::no_such_file_or_directory) return left;
  if (ec) return base::Fail("workspace: прочитать {}: {}", source.string(), ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  fs::create_directories(target, ec);
  if (ec) return base::Fail("workspace: создать {}: {}", target.string(), ec.message());
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().string();
    // Checked before the type, so a folder named like a program file is skipped too.
    if (InList(name, kProgramArtifacts)) continue;
    // Links are not followed: a link to a folder has its own type here and goes to the left-behind
    // list instead of pulling in the tree it points to. An entry whose type can't be read ends up
    // there as well.
    const fs::file_type type = e.symlink_status(ec).type();
    if (type == fs::file_type::directory) {
      if (InList(name, kWorkDirs)) {
        QUOREL_RETURN_IF_ERROR(CopyTreeIfAbsent(e.path(), target / name));
      } else {
        left.push_back(name);
      }
    } else if (type == fs::file_type::regular) {
      QUOREL_RETURN_IF_ERROR(CopyFileIfAbsent(e.path(), target / name));
    } else {
      left.push_back(name);
    }
  }
  return left;
}

}  // namespace quorel::desktop
