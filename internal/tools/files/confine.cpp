#include "internal/tools/files/confine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "internal/apppaths/apppaths.h"
#include "internal/base/beneath.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/redact/redact.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// Linux gives up after 40 links in one lookup; so do we.
constexpr int kMaxLinks = 40;

constexpr std::array<std::string_view, 3> kEngineDbNames = {"quorel.db", "quorel-test.db",
                                                            "quorel-mock.db"};
constexpr std::array<std::string_view, 1> kSecretFileNamesAnywhere = {"quorel-diag.json"};
constexpr std::array<std::string_view, 2> kDotQuorelSecretNames = {"config.json", "smtp.json"};
// Files of the state folder whose content makes the system start programs:
// a tool write there would be a command that runs without anybody approving it.
constexpr std::array<std::string_view, 3> kDotQuorelCommandNames = {"hooks.json", "mcp.json",
                                                                    "cron.json"};

constexpr std::string_view kLabelEngineDb = "engine state database";
constexpr std::string_view kLabelBenchDb = "engine bench database";
constexpr std::string_view kLabelSecretConfig = "secret-bearing engine config";
constexpr std::string_view kLabelCommandConfig = "a command-running config (hooks, MCP, cron)";
constexpr std::string_view kLabelGitControl = "a git control file (git runs commands from it)";
constexpr std::string_view kLabelNewRepository =
    "a repository's control file in a folder that is no repository (git would take the folder "
    "for one and run commands from its config)";
// The entries that make a folder a repository for git, and those of a
// repository's folder that name programs for git to run.
constexpr std::array<std::string_view, 4> kRepositoryMakers = {"HEAD", "objects", "refs",
                                                               "packed-refs"};
constexpr std::array<std::string_view, 3> kRepositoryControl = {"config", "hooks", "info"};
constexpr std::string_view kLabelUserFolder =
    "in the per-user configuration folder (hooks, keys, sessions)";
// Names of the state folder whose target, when they are links, is protected
// like they are.
constexpr std::array<std::string_view, 5> kDotQuorelProtected = {
    "hooks.json", "mcp.json", "cron.json", "config.json", "smtp.json"};

const base::ContextKey<std::string> kWorkspaceKey;

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Splits a slash path into its non-empty elements.
std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Join(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

// Whether `path` equals `dir` or lies below it; both absolute and clean.
bool Within(const std::string& dir, const std::string& path) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

// `path` relative to `dir` (which contains it): "." for the folder itself.
std::string RelativeTo(const std::string& dir, const std::string& path) {
  if (path == dir) return ".";
  if (dir == "/") return path.substr(1);
  return path.substr(dir.size() + 1);
}

// Git's control folders name programs git runs by itself (fsmonitor,
// external diff and textconv drivers, hooks) and where git looks for all that
// (commondir, a ".git" file's "gitdir:"): a ".git" entry anywhere (nested
// repositories, submodules and worktrees have their own) and everything
// below one is refused.
std::string_view GitControlLabel(const std::vector<std::string>& lowered) {
  if (std::find(lowered.begin(), lowered.end(), ".git") != lowered.end()) return kLabelGitControl;
  return {};
}

bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether making `relative` (below the workspace `ws`) would create a
// repository's control entry in a folder without a ".git": HEAD, objects,
// refs or packed-refs unless the folder already is a repository; config,
// hooks or info where the folder holds any of HEAD, objects and refs. Entries
// that exist are not created and pass.
bool CreatesRepositoryControl(const std::string& ws, const std::string& relative) {
  if (relative == ".") return false;
  std::string dir = ws;
  bool dir_exists = true;
  for (const std::string& element : Elements(relative)) {
    const std::string path = Join(dir, element);
    const bool exists = dir_exists && Present(path);
    if (!exists) {
      auto has = [&](std::string_view name) {
        return dir_exists && Present(Join(dir, name));
      };
      if (!has(".git")) {
        const bool repository = has("HEAD") && has("objects") && has("refs");
        if (OneOf(element, kRepositoryMakers) && !repository) return true;
        if (OneOf(element, kRepositoryControl) && (has("HEAD") || has("objects") || has("refs"))) {
          return true;
        }
      }
    }
    dir = path;
    dir_exists = exists;
  }
  return false;
}

// The label of `resolved` when it is where a protected entry of the
// workspace leads through a link: the target of a linked .quorel/hooks.json
// (or another protected state file), anything below the target of a linked
// .quorel or .git folder.
std::string LinkedTargetLabel(const std::string& ws, const std::string& resolved) {
  auto target_of = [](const std::string& lexical) -> std::optional<std::string> {
    base::Result<fs::path> real = ResolvePath(lexical);
    if (!real || real->string() == lexical) return std::nullopt;
    return real->string();
  };
  const std::string state = Join(ws, ".quorel");
  if (std::optional<std::string> target = target_of(state)) {
    if (Within(*target, resolved)) {
      std::string label = DenySensitivePath(".quorel/" + RelativeTo(*target, resolved));
      if (!label.empty()) return label;
    }
  }
  if (std::optional<std::string> target = target_of(Join(ws, ".git"))) {
    if (Within(*target, resolved)) return std::string(kLabelGitControl);
  }
  for (std::string_view name : kDotQuorelProtected) {
    std::string lexical = Join(state, name);
    std::optional<std::string> target = target_of(lexical);
    if (target && *target == resolved) return DenySensitivePath(".quorel/" + std::string(name));
  }
  return {};
}

// The program's per-user folder, resolved, when one is known.
std::optional<std::string> UserFolder() {
  if (!apppaths::UserConfigDir()) return std::nullopt;
  base::Result<fs::path> real = ResolvePath(apppaths::UserDir());
  if (!real) return std::nullopt;
  return real->string();
}

}  // namespace

base::Error NewPathDenied(std::string_view reason, std::string path, std::string ws,
                          std::string message) {
  base::Error error(kPathDenied, message);
  error.SetPayload(
      PathDeniedError{std::string(reason), std::move(path), std::move(ws), std::move(message)});
  return error;
}

const PathDeniedError* FindPathDenied(const base::Error& error) {
  return error.Payload<PathDeniedError>();
}

base::Result<fs::path> ResolvePath(const fs::path& path, const fs::path& base) {
  fs::path absolute = path.is_absolute() ? path : base / path;
  std::string start = absolute.lexically_normal().string();
  std::deque<std::string> pending;
  for (std::string& element : Elements(start)) pending.push_back(std::move(element));

  std::string resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string element = std::move(pending.front());
    pending.pop_front();
    if (element == ".") continue;
    if (element == "..") {
      resolved = ParentOf(resolved);
      continue;
    }
    std::string candidate = Join(resolved, element);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      int err = errno;
      // A missing element (or one below a file) is kept as written: the path
      // names something still to be made. Later ".." may climb back into
      // existing folders, whose elements are looked at again.
      if (err == ENOENT || err == ENOTDIR) {
        resolved = std::move(candidate);
        continue;
      }
      return base::Fail("resolve path {}: {}", base::Quote(start), ErrnoText(err));
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) {
      return base::Fail("resolve path {}: {}", base::Quote(start), ErrnoText(ELOOP));
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail("resolve path {}: {}", base::Quote(start), ErrnoText(errno));
    if (static_cast<size_t>(n) >= target.size()) {
      // The link changed under us; take what it says now next time round.
      pending.push_front(element);
      continue;
    }
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target.front() == '/') resolved = "/";
    std::vector<std::string> parts = Elements(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return fs::path(resolved);
}

std::string DenySensitivePath(std::string_view relative) {
  std::string slashed(relative);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string lowered = base::ToLowerAscii(slashed);

  // The last element, like a base-name function: "." for nothing, "/" for slashes only.
  std::string trimmed = lowered;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string base_name;
  if (trimmed.empty()) {
    base_name = ".";
  } else if (trimmed == "/") {
    base_name = "/";
  } else {
    size_t slash = trimmed.find_last_of('/');
    base_name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  }

  for (std::string_view name : kEngineDbNames) {
    if (base_name == name) return std::string(kLabelEngineDb);
    if (base_name.size() > name.size() && base_name.compare(0, name.size(), name) == 0 &&
        (base_name[name.size()] == '-' || base_name[name.size()] == '.')) {
      return std::string(kLabelEngineDb);
    }
  }
  if (base_name.starts_with("bench-") && base_name.find(".db") != std::string::npos) {
    return std::string(kLabelBenchDb);
  }
  if (OneOf(base_name, kSecretFileNamesAnywhere)) return std::string(kLabelSecretConfig);

  std::vector<std::string> elements = Elements(lowered);
  if (std::string_view git = GitControlLabel(elements); !git.empty()) return std::string(git);

  // The folder part, only for the workspace's own state folder.
  std::string folder;
  if (size_t slash = trimmed.find_last_of('/'); slash != std::string::npos) {
    folder = trimmed.substr(0, slash);
  }
  while (!folder.empty() && folder.front() == '/') folder.erase(folder.begin());
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (folder != ".quorel" && !folder.starts_with(".quorel/")) return {};

  if (OneOf(base_name, kDotQuorelSecretNames)) return std::string(kLabelSecretConfig);
  if (folder == ".quorel" && OneOf(base_name, kDotQuorelCommandNames)) {
    return std::string(kLabelCommandConfig);
  }
  if (base_name.ends_with(".db") || base_name.ends_with(".db-wal") ||
      base_name.ends_with(".db-shm")) {
    return std::string(kLabelEngineDb);
  }
  return {};
}

base::Result<fs::path> ConfinePath(std::string_view workspace, std::string_view path) {
  if (workspace.empty()) {
    return NewPathDenied(kReasonNoWorkspace, std::string(path), "",
                         "workspace not configured — file access denied");
  }
  if (workspace.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return base::Fail(base::kInvalidArgument, "path: {} contains a NUL byte", base::Quote(path));
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";

  base::Result<fs::path> ws = ResolvePath(fs::path(workspace), cwd);
  if (!ws) return base::Error::WithCause("workspace path: " + ws.error().What(), ws.error());
  std::string ws_text = ws->string();

  base::Result<fs::path> resolved = ResolvePath(fs::path(path), *ws);
  if (!resolved) {
    return base::Error::WithCause("path: " + resolved.error().What(), resolved.error());
  }
  std::string resolved_text = resolved->string();

  if (!Within(ws_text, resolved_text)) {
    std::string message = fmt::format("path {} is outside workspace {} — denied",
                                      base::Quote(resolved_text), base::Quote(ws_text));
    return NewPathDenied(kReasonOutsideWorkspace, resolved_text, ws_text, std::move(message));
  }

  std::string relative = RelativeTo(ws_text, resolved_text);
  std::string label = DenySensitivePath(relative);
  // Protected entries may themselves be links to other files of the
  // workspace; what they lead to is protected as well.
  if (label.empty()) label = LinkedTargetLabel(ws_text, resolved_text);
  if (label.empty() && CreatesRepositoryControl(ws_text, relative)) {
    label = std::string(kLabelNewRepository);
  }
  if (label.empty()) {
    // When the workspace holds the per-user folder (the home folder as the
    // workspace), the user's own hooks and keys are there.
    std::optional<std::string> user = UserFolder();
    if (user && Within(*user, resolved_text)) label = std::string(kLabelUserFolder);
  }
  if (!label.empty()) {
    std::string message = fmt::format("path {} is {} — reading or writing it via tools is denied",
                                      base::Quote(resolved_text), label);
    return NewPathDenied(kReasonSensitivePath, resolved_text, ws_text, std::move(message));
  }
  return std::move(*resolved);
}

base::Result<fs::path> RequireWorkspace(const base::Context& ctx, std::string_view path) {
  return ConfinePath(WorkspaceFromContext(ctx), path);
}

bool HoldsSecrets(std::string_view relative) {
  std::string label = DenySensitivePath(relative);
  return label == kLabelEngineDb || label == kLabelBenchDb || label == kLabelSecretConfig;
}

base::Result<ConfinedPath> RequireConfined(const base::Context& ctx, std::string_view path) {
  const std::string workspace = WorkspaceFromContext(ctx);
  QUOREL_ASSIGN_OR_RETURN(fs::path resolved, ConfinePath(workspace, path));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  QUOREL_ASSIGN_OR_RETURN(fs::path ws, ResolvePath(fs::path(workspace), cwd));
  base::Result<base::UniqueFd> root = base::OpenFolder(ws);
  if (!root) return base::Error::WithCause("workspace path: " + root.error().What(), root.error());
  ConfinedPath out;
  out.relative = RelativeTo(ws.string(), resolved.string());
  out.workspace = ws.string();
  out.path = std::move(resolved);
  out.root = std::move(*root);
  return out;
}

base::Error ConfinedError(const ConfinedPath& path, std::string_view prefix,
                          const base::Error& cause) {
  if (cause.Is(base::kLeadsOutside)) {
    std::string message =
        fmt::format("path {} changed while it was used (a link appeared on the way) — denied",
                    base::Quote(path.path.string()));
    return NewPathDenied(kReasonOutsideWorkspace, path.path.string(), path.workspace,
                         std::move(message));
  }
  return base::Error::WithCause(std::string(prefix) + cause.What(), cause);
}

base::Context WithWorkspace(const base::Context& ctx, std::string folder) {
  return base::WithValue(ctx, kWorkspaceKey, std::move(folder));
}

std::string WorkspaceFromContext(const base::Context& ctx) {
  const std::string* folder = ctx.Value(kWorkspaceKey);
  return folder == nullptr ? std::string() : *folder;
}

base::Result<std::string> ReadConfinedFile(const ConfinedPath& path, size_t max_bytes) {
  base::Result<std::string> content = base::ReadFile(
      base::FileBeneath{path.workspace, path.relative, base::BeneathLinks::kNoLinks}, max_bytes);
  if (!content && content.error().Is(base::kLeadsOutside)) {
    return ConfinedError(path, "", content.error());
  }
  return content;
}

std::string RedactSecrets(std::string_view text) { return redact::Redact(text); }

std::vector<std::string> RedactParts(const std::vector<std::string>& parts) {
  return redact::RedactParts(parts);
}

}  // namespace quorel::tools
