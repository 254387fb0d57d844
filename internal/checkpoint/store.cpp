#include "internal/checkpoint/store.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/apppaths/apppaths.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/checkpoint/git_listing.h"
#include "internal/checkpoint/index_file.h"
#include "internal/checkpoint/session_id.h"

namespace quorel::checkpoint {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultMaxFiles = 20000;
constexpr std::string_view kLog = "checkpoint";

// Settings of a new session repository, in this order.
constexpr std::pair<std::string_view, std::string_view> kRepoSettings[] = {
    {"core.autocrlf", "false"},  {"core.filemode", "false"},
    {"commit.gpgsign", "false"}, {"advice.addEmbeddedRepo", "false"},
    {"user.name", "quorel"},     {"user.email", "snapshots@quorel.localhost"},
};

// Snapshots store and give back the workspace's bytes exactly: no line-end
// conversion, filter, keyword expansion or re-encoding that the workspace's
// own .gitattributes could ask for.
constexpr std::string_view kAttributeLines = "* -text -eol -filter -ident -working-tree-encoding\n";

constexpr std::string_view kGuardMarker =
    "снапшот-хранилище quorel: стража нет ПО УСТРОЙСТВУ — служебный локальный откат истории "
    "чата, а не коммит проекта (см. internal/checkpoint/checkpoint)\n";

// Appends kRepoSettings to a new repository's configuration file, each
// under its own section header (git reads repeated sections as one).
base::Result<> AddRepoSettings(const fs::path& repo) {
  const fs::path config = repo / "config";
  QUOREL_ASSIGN_OR_RETURN(std::string text, base::ReadFile(config, size_t{1} << 20));
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& [key, value] : kRepoSettings) {
    const size_t dot = key.find('.');
    text += fmt::format("[{}]\n\t{} = {}\n", key.substr(0, dot), key.substr(dot + 1), value);
  }
  return base::WriteFileAtomic(config, text, 0644);
}

// Whether `text` is a full object name (SHA-1 or SHA-256, lower-case hex).
bool IsObjectName(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The commit HEAD names, read from the repository's files (HEAD, then the
// loose ref or packed-refs) without starting git; nullopt when that does
// not give a full object name, and git is asked instead.
std::optional<std::string> ReadHeadCommit(const fs::path& repo) {
  auto head = base::ReadFile(repo / "HEAD", 4096);
  if (!head) return std::nullopt;
  std::string_view line = base::TrimSpace(*head);
  if (!line.starts_with("ref: ")) {
    if (IsObjectName(line)) return std::string(line);
    return std::nullopt;
  }
  const std::string_view ref = base::TrimSpace(line.substr(5));
  if (!ref.starts_with("refs/") || ref.find("..") != std::string_view::npos) return std::nullopt;
  if (auto loose = base::ReadFile(repo / fs::path(ref), 4096)) {
    const std::string_view name = base::TrimSpace(*loose);
    if (IsObjectName(name)) return std::string(name);
    return std::nullopt;
  }
  auto packed = base::ReadFile(repo / "packed-refs", size_t{64} << 20);
  if (!packed) return std::nullopt;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view entry = base::TrimSpace(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t space = entry.find(' ');
    if (space == std::string_view::npos || entry.substr(space + 1) != ref) continue;
    if (IsObjectName(entry.substr(0, space))) return std::string(entry.substr(0, space));
    return std::nullopt;
  }
  return std::nullopt;
}

// Absolute and lexically normal, without a trailing separator.
fs::path CleanAbsolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The markers saying this repository has no commit guards on purpose (git
// itself ignores files with these names). Failures are ignored.
void DeclareNoProjectGuard(const fs::path& repo) {
  const fs::path hooks = Exists(repo / "HEAD") ? repo / "hooks" : repo / ".git" / "hooks";
  std::error_code ec;
  fs::create_directories(hooks, ec);
  if (ec) return;
  for (const char* name : {"pre-commit.absent", "commit-msg.absent"}) {
    const fs::path marker = hooks / name;
    if (!Exists(marker)) (void)base::WriteFileAtomic(marker, kGuardMarker, 0644);
  }
}

std::string_view Trimmed(std::string_view s) { return base::TrimSpace(s); }

// Writes `text` to `path` unless it already holds exactly that.
base::Result<> EnsureFileText(const fs::path& path, std::string_view text) {
  if (auto have = base::ReadFile(path, text.size() + 1); have && *have == text) return base::Ok();
  return base::WriteFileAtomic(path, text, 0644);
}

// Whether git's complaints are about the private repository rather than
// about files of the workspace: nothing can be stored then.
bool StoreItselfFailed(std::string_view err) {
  for (std::string_view sign :
       {"fatal:", "repository database", "unable to write", "No space left", "Read-only file"}) {
    if (err.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// The paths named by git's complaints about files it could not take
// ("error: open(\"x\"): Permission denied", "error: 'sub/' does not have a
// commit checked out"): the first quoted name of each error line, each once.
std::vector<std::string> ComplainedPaths(std::string_view err) {
  std::vector<std::string> paths;
  while (!err.empty()) {
    const size_t end = std::min(err.find('\n'), err.size());
    const std::string_view line = err.substr(0, end);
    err.remove_prefix(std::min(end + 1, err.size()));
    if (!line.starts_with("error: ")) continue;
    const size_t open = line.find_first_of("'\"");
    if (open == std::string_view::npos) continue;
    const size_t close = line.find(line[open], open + 1);
    if (close == std::string_view::npos || close == open + 1) continue;
    std::string path(line.substr(open + 1, close - open - 1));
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

}  // namespace

struct Store::AsyncJob {
  std::thread thread;
  std::atomic<bool> finished{false};
};

// ---- Construction ----

Option WithBaseDir(std::string_view dir) {
  std::string trimmed(base::TrimSpace(dir));
  return [trimmed](StoreOptions& options) {
    if (!trimmed.empty()) options.base_dir = trimmed;
  };
}

fs::path DefaultBaseDir() { return apppaths::MachineDir({"checkpoints"}); }

std::unique_ptr<Store> Store::New(std::string_view workspace, const std::vector<Option>& options) {
  if (workspace.empty()) {
    return std::make_unique<Store>(Token{}, fs::path(), fs::path(), StoreOptions{}, std::string(),
                                   "no workspace");
  }
  const fs::path root = CleanAbsolute(fs::path(workspace));
  StoreOptions settings;
  settings.base_dir = root / ".quorel" / "checkpoints";
  fs::path legacy = settings.base_dir;
  for (const Option& option : options) {
    if (option) option(settings);
  }
  settings.base_dir = CleanAbsolute(settings.base_dir);
  if (settings.max_files < 1) settings.max_files = kDefaultMaxFiles;
  if (legacy == settings.base_dir) legacy.clear();

  std::string git;
  std::string disabled;
  if (auto found = base::LookPath("git")) {
    git = *std::move(found);
  } else {
    disabled = "git not on PATH";
  }
  return std::make_unique<Store>(Token{}, root, std::move(legacy), std::move(settings),
                                 std::move(git), std::move(disabled));
}

Store::Store(Token, fs::path workspace, fs::path legacy_base_dir, StoreOptions options,
             std::string git, std::string disabled)
    : workspace_(std::move(workspace)),
      base_dir_(options.base_dir),
      legacy_base_dir_(std::move(legacy_base_dir)),
      options_(std::move(options)),
      git_(std::move(git), workspace_),
      private_(workspace_, {base_dir_, legacy_base_dir_, apppaths::UserDir()}),
      disabled_(std::move(disabled)),
      life_(base::Context::Background()) {
  auto [life, cancel] = base::WithCancel(base::Context::Background());
  life_ = std::move(life);
  life_cancel_ = std::move(cancel);
}

Store::~Store() { Close(); }

void Store::Close() {
  std::vector<std::unique_ptr<AsyncJob>> jobs;
  {
    std::lock_guard lock(jobs_mu_);
    closed_ = true;
    jobs.swap(jobs_);
  }
  life_cancel_();
  for (auto& job : jobs) {
    if (job->thread.joinable()) job->thread.join();
  }
}

bool Store::Disabled() const {
  std::lock_guard lock(state_mu_);
  return !disabled_.empty();
}

std::string Store::Reason() const {
  std::lock_guard lock(state_mu_);
  return disabled_;
}

void Store::Disable(std::string reason) {
  {
    std::lock_guard lock(state_mu_);
    if (!disabled_.empty()) return;
    disabled_ = reason;
  }
  base::Log(kLog, "disabled: {}", reason);
}

// ---- Folders ----

fs::path Store::SessionDir(std::string_view session_id) const {
  const std::string safe = SanitizeSessionId(session_id);
  if (!legacy_base_dir_.empty()) {
    fs::path legacy = legacy_base_dir_ / safe;
    if (Exists(legacy)) return legacy;
  }
  return base_dir_ / safe;
}

fs::path Store::RepoPath(std::string_view session_id) const {
  return SessionDir(session_id) / "snap.git";
}

fs::path Store::IndexPath(std::string_view session_id) const {
  return SessionDir(session_id) / "index.jsonl";
}

// ---- Snapshots ----

GitResult Store::Status(const base::Context& ctx, const fs::path& repo) const {
  // Untracked files one by one: a new folder of 50,000 files counts as
  // 50,000 paths, not one, so the file limit sees what staging would take.
  // A nested repository counts as changed when its commit moved, never for
  // what its own files hold: finding that out would run git inside it, with
  // its own configuration (filters, monitors) and outside any sandbox.
  return git_.WorkTree(
      ctx, repo,
      {"status", "--porcelain", "-z", "--untracked-files=all", "--ignore-submodules=dirty"});
}

base::Result<std::vector<std::string>> Store::StageArguments(
    const base::Context& ctx, const fs::path& repo, const std::vector<std::string>& changed) const {
  std::vector<std::string> args = {"add", "-A", "--ignore-errors"};
  // `add` asks every nested repository whose commit did not move whether its
  // files changed, by running git inside it. Those are left out of the
  // staging; the ones whose commit moved (named by the status) are taken as
  // they are, which runs nothing of theirs. A new index has no such entries.
  if (!Exists(repo / "index")) return args;
  GitResult listed = git_.WorkTree(ctx, repo, {"ls-files", "-s", "-z"});
  if (!listed.ok()) {
    return base::Error::WithCause(
        fmt::format("git ls-files: {} ({})", *listed.error, listed.combined), *listed.error);
  }
  if (listed.truncated) return base::Fail("git ls-files: output too large");
  std::vector<std::string> nested = ParseIndexNestedRepos(listed.out);
  std::erase_if(nested, [&](const std::string& path) {
    return std::find(changed.begin(), changed.end(), path) != changed.end();
  });
  if (nested.empty()) return args;
  args.insert(args.end(), {"--", "."});
  for (const std::string& path : nested) args.push_back(":(exclude,literal)" + path);
  return args;
}

base::Result<fs::path> Store::EnsureRepo(const base::Context& ctx, std::string_view session_id) {
  const fs::path repo = RepoPath(session_id);
  std::error_code ec;
  if (!Exists(repo / "HEAD")) {
    fs::create_directories(repo.parent_path(), ec);
    if (ec) return base::Fail("mkdir: {}", ec.message());

    auto [init_ctx, cancel] = base::WithTimeout(ctx, options_.init_timeout);
    base::ScopedCancel cancel_init(cancel);
    // An empty template: no hooks or other files of the user's templates.
    GitResult init = git_.Run(init_ctx, {"init", "--bare", "-q", "--template=", repo.string()});
    if (!init.ok()) return base::Fail("git init: {} ({})", *init.error, init.combined);
    // Written into the new repository's configuration at once rather than by
    // one `git config` run each; a failure only leaves git's defaults.
    if (auto settings = AddRepoSettings(repo); !settings) {
      base::Log(kLog, "snapshot init: settings: {}", settings.error());
    }
  }
  // Also for repositories made by earlier versions, which lacked them.
  fs::create_directories(repo / "info", ec);
  if (ec) return base::Fail("mkdir info: {}", ec.message());
  QUOREL_RETURN_IF_ERROR(EnsureFileText(repo / "info" / "exclude", private_.ExcludeLines()));
  QUOREL_RETURN_IF_ERROR(EnsureFileText(repo / "info" / "attributes", kAttributeLines));
  DeclareNoProjectGuard(repo);
  return repo;
}

Checkpoint Store::Record(std::string_view session_id, Checkpoint point) {
  point.ts = std::chrono::system_clock::now();
  if (auto appended = AppendIndex(IndexPath(session_id), point); !appended) {
    base::Log(kLog, "index append: {}", appended.error());
  }
  return point;
}

Checkpoint Store::Degrade(const fs::path& repo, std::string_view session_id, std::string_view op,
                          base::Duration budget, const base::Error& error, Checkpoint point) {
  (void)ClearStaleIndexLock(repo, op);
  base::Log(kLog,
            "{}: не уложился в {} ({}) — точка отката записана без файлов (откат истории чата "
            "работает), хранилище остаётся включённым",
            op, base::FormatDuration(budget), error);
  point.commit.clear();
  point.has_snapshot = false;
  return Record(session_id, std::move(point));
}

Checkpoint Store::Snapshot(const base::Context& ctx, std::string_view session_id,
                           int64_t message_idx, std::string_view reason) {
  const base::WallTime started = std::chrono::system_clock::now();
  Checkpoint point;
  point.turn_id = fmt::format(
      "ck-{}-{}", message_idx,
      std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count());
  point.session_id = std::string(session_id);
  point.message_idx = message_idx;
  point.reason = std::string(reason);
  point.ts = started;
  if (session_id.empty() || base_dir_.empty()) return point;
  // A bad id is that session's problem only: the store stays on for the others.
  if (auto checked = CheckSessionId(session_id); !checked) {
    base::Log(kLog, "snapshot: {}", checked.error());
    return point;
  }

  GitLock lock(*this, ctx);
  if (!lock.held() || ctx.Done() || Disabled()) return point;

  base::Result<fs::path> created = EnsureRepo(ctx, session_id);
  if (!created) {
    // A caller that gave up is no fault of git's.
    if (!ctx.Done()) Disable("snapshot init: " + created.error().What());
    return point;
  }
  const fs::path& repo = *created;

  // One budget for the whole snapshot; the status run has a shorter one inside it.
  auto [op_ctx, op_cancel] = base::WithTimeout(ctx, options_.op_timeout);
  // Commits the index. On failure gives the point to return: degraded
  // after a deadline, or with snapshots turned off.
  const base::Context& commit_ctx = op_ctx;
  auto commit_index = [&](bool allow_empty) -> std::optional<Checkpoint> {
    std::vector<std::string> args = {"commit", "-q", "--no-verify"};
    if (allow_empty) args.emplace_back("--allow-empty");
    args.insert(args.end(), {"-m", fmt::format("[quorel] {} {}", session_id, reason)});
    GitResult commit = git_.WorkTreeIndexed(commit_ctx, repo, "git commit", args);
    if (commit.ok()) return std::nullopt;
    if (Interrupted(commit_ctx, *commit.error)) {
      return Degrade(repo, session_id, "git commit", options_.op_timeout, *commit.error,
                     std::move(point));
    }
    Disable(fmt::format("git commit: {} ({})", *commit.error, commit.combined));
    return std::move(point);
  };
  base::ScopedCancel cancel_op(op_cancel);

  GitResult status;
  {
    auto [status_ctx, status_cancel] = base::WithTimeout(op_ctx, options_.status_timeout);
    base::ScopedCancel cancel_status(status_cancel);
    status = Status(status_ctx, repo);
    if (!status.ok()) {
      if (Interrupted(status_ctx, *status.error)) {
        return Degrade(repo, session_id, "git status", options_.status_timeout, *status.error,
                       std::move(point));
      }
      Disable("git status: " + status.error->What());
      return point;
    }
  }

  const std::vector<std::string> changed_paths = ParsePorcelainFiles(status.out);
  const int64_t changed = static_cast<int64_t>(changed_paths.size());
  if (changed > options_.max_files || status.truncated) {
    base::Log(kLog,
              "skip file snapshot: {} changed/untracked files in workspace — точка отката без "
              "файлов записана в индекс (откат истории чата работает)",
              changed);
    return Record(session_id, std::move(point));
  }

  // A clean status means the index and the last commit already match the
  // workspace: staging would find nothing, so the head is the point.
  if (changed > 0) {
    // Files git cannot take (an unreadable file, a nested repository without
    // a commit) are left out and named; only a failure of the store itself
    // (git's "fatal:") turns snapshots off.
    base::Result<std::vector<std::string>> stage = StageArguments(op_ctx, repo, changed_paths);
    if (!stage) {
      if (op_ctx.Done()) {
        return Degrade(repo, session_id, "git ls-files", options_.op_timeout, stage.error(),
                       std::move(point));
      }
      Disable("git ls-files: " + stage.error().What());
      return point;
    }
    GitResult add = git_.WorkTreeIndexed(op_ctx, repo, "git add -A", *stage);
    if (!add.ok()) {
      if (Interrupted(op_ctx, *add.error)) {
        return Degrade(repo, session_id, "git add -A", options_.op_timeout, *add.error,
                       std::move(point));
      }
      point.skipped = ComplainedPaths(add.err);
      if (point.skipped.empty() || StoreItselfFailed(add.err)) {
        Disable(fmt::format("git add: {} ({})", *add.error, add.combined));
        point.skipped.clear();
        return point;
      }
      base::Log(kLog, "snapshot {}: left out what git could not take: {}", session_id,
                fmt::join(point.skipped, ", "));
    }

    // Told how to treat nested repositories, git reads no .gitmodules of the
    // workspace for it (one it refuses would stop every snapshot).
    GitResult staged = git_.WorkTreeIndexed(
        op_ctx, repo, "git diff --cached",
        {"diff", "--cached", "--name-only", "-z", "--ignore-submodules=dirty"});
    if (!staged.ok()) {
      if (Interrupted(op_ctx, *staged.error)) {
        return Degrade(repo, session_id, "git diff --cached", options_.op_timeout, *staged.error,
                       std::move(point));
      }
      Disable(fmt::format("git diff: {} ({})", *staged.error, staged.combined));
      return point;
    }

    const int64_t files = static_cast<int64_t>(SplitNul(staged.out).size());
    if (files > 0) {
      point.files = files;
      if (std::optional<Checkpoint> failed = commit_index(false)) return *std::move(failed);
    }
  }

  // The head is read from the repository's files; git is asked only when
  // they do not name a commit, which fails only while the repository has
  // no commit (an empty workspace so far).
  if (std::optional<std::string> commit = ReadHeadCommit(repo)) {
    point.commit = *std::move(commit);
    point.has_snapshot = true;
    return Record(session_id, std::move(point));
  }
  GitResult head = git_.Repo(op_ctx, repo, {"rev-parse", "-q", "--verify", "HEAD"});
  if (!head.ok() && !Interrupted(op_ctx, *head.error)) {
    // An empty workspace is a state like any other: its point is a commit of
    // the empty tree, so a restore to it removes what the turn created.
    if (std::optional<Checkpoint> failed = commit_index(true)) return *std::move(failed);
    head = git_.Repo(op_ctx, repo, {"rev-parse", "-q", "--verify", "HEAD"});
  }
  if (head.ok()) {
    point.commit = std::string(Trimmed(head.out));
    point.has_snapshot = !point.commit.empty();
  }
  return Record(session_id, std::move(point));
}

std::shared_ptr<Pending> Store::SnapshotAsync(const base::Context& ctx, std::string session_id,
                                              int64_t message_idx, std::string reason) {
  auto pending = std::make_shared<PendingSnapshot>();
  ReapFinishedJobs();
  std::lock_guard lock(jobs_mu_);
  if (closed_) {
    pending->Finish(Snapshot(life_, session_id, message_idx, reason));
    return pending;
  }
  std::pair<base::Context, base::CancelFunc> job_scope = base::WithCancel(ctx);
  base::Context job_ctx = std::move(job_scope.first);
  base::CancelFunc job_cancel = std::move(job_scope.second);
  auto job = std::make_unique<AsyncJob>();
  AsyncJob* raw = job.get();
  job->thread =
      std::thread([this, raw, pending, job_ctx, job_cancel, session_id = std::move(session_id),
                   message_idx, reason = std::move(reason)] {
        // Closing the store ends the run as well as the caller's context does.
        std::stop_callback<base::CancelFunc> on_close(life_.StopToken(), job_cancel);
        Checkpoint point;
        point.session_id = session_id;
        point.message_idx = message_idx;
        point.reason = reason;
        try {
          point = Snapshot(job_ctx, session_id, message_idx, reason);
        } catch (const std::exception& e) {
          base::Log(kLog, "snapshot {}: {}", session_id, e.what());
        }
        pending->Finish(std::move(point));
        job_cancel();
        raw->finished.store(true);
      });
  jobs_.push_back(std::move(job));
  return pending;
}

void Store::ReapFinishedJobs() {
  std::vector<std::unique_ptr<AsyncJob>> done;
  {
    std::lock_guard lock(jobs_mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : done) job->thread.join();
}

}  // namespace quorel::checkpoint
