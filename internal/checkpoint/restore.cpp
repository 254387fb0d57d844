// The reading side of the snapshot store: listing, restoring, pruning and the
// change probes.
#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/checkpoint/git_listing.h"
#include "internal/checkpoint/index_file.h"
#include "internal/checkpoint/session_id.h"
#include "internal/checkpoint/store.h"
#include "internal/checkpoint/workspace_files.h"

namespace quorel::checkpoint {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "checkpoint";

// The error for a lock that was not obtained: the context's own if it has ended, otherwise
// kCancelled, so the caller gets an error either way.
base::Error ContextError(const base::Context& ctx) {
  if (auto err = ctx.Err(); !err) return err.error();
  return base::Error(base::kCancelled);
}

// A commit as we record it: a full or abbreviated hash. Anything else (an
// index edited by hand) never reaches git's command line, where it could
// read as an option.
bool IsCommitHash(std::string_view commit) {
  // "HEAD" and "--force" both fail, since neither is made only of 0-9 and a-f.
  if (commit.size() < 4 || commit.size() > 64) return false;
  return std::all_of(commit.begin(), commit.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Output that was cut short counts as a failure even though git succeeded: a restore deciding from
// half a listing would miss files.
base::Result<std::string> Listing(const GitResult& run, std::string_view what) {
  if (!run.ok()) return base::Error::WithCause(fmt::format("{}: {}", what, *run.error), *run.error);
  if (run.truncated) return base::Fail("{}: output too large", what);
  return run.out;
}

}  // namespace

// ---- Index ----

base::Result<std::vector<Checkpoint>> Store::ListLocked(std::string_view session_id) const {
  // Without a store folder there are no points, which is an empty list and not an error.
  if (base_dir_.empty()) return std::vector<Checkpoint>{};
  // The id becomes part of the index path, so it is checked before the path is built.
  QUOREL_RETURN_IF_ERROR(CheckSessionId(session_id));
  return ReadIndex(IndexPath(session_id));
}

base::Result<std::vector<Checkpoint>> Store::List(const base::Context& ctx,
                                                  std::string_view session_id) {
  GitLock lock(*this, ctx);
  if (!lock.held()) return ContextError(ctx);
  return ListLocked(session_id);
}

base::Result<Checkpoint> Store::Get(const base::Context& ctx, std::string_view session_id,
                                    std::string_view turn_id) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<Checkpoint> points, List(ctx, session_id));
  for (Checkpoint& point : points) {
    // The first match in file order wins, so of two points with the same turn_id the older line is
    // given.
    if (point.turn_id == turn_id) return std::move(point);
  }
  return base::Fail(base::kNotFound, "checkpoint {} not found for session {}", turn_id, session_id);
}

base::Result<> Store::Prune(const base::Context& ctx, std::string_view session_id,
                            int64_t keep_before) {
  GitLock lock(*this, ctx);
  if (!lock.held()) return ContextError(ctx);
  // A read error returns here, the one for an over-long line included, so the index is never
  // rewritten from a partial list.
  QUOREL_ASSIGN_OR_RETURN(std::vector<Checkpoint> points, ListLocked(session_id));
  std::vector<Checkpoint> kept;
  kept.reserve(points.size());
  for (Checkpoint& point : points) {
    // Keeps what lies strictly before the limit: with keep_before 2, indexes 0 and 1 stay, 2 and 3
    // go.
    if (point.message_idx < keep_before) kept.push_back(std::move(point));
  }
  // Moving points out does not shorten the vector, so the sizes still compare. Equal sizes mean
  // nothing was dropped, and the file is left untouched.
  if (kept.size() == points.size()) return base::Ok();
  return WriteIndex(IndexPath(session_id), kept);
}

// ---- Restore ----

base::Result<Checkpoint> Store::Restore(const base::Context& ctx, std::string_view session_id,
                                        std::string_view turn_id) {
  // Get takes and releases the store's lock by itself, so it comes before the lock below.
  QUOREL_ASSIGN_OR_RETURN(Checkpoint point, Get(ctx, session_id, turn_id));
  GitLock lock(*this, ctx);
  if (!lock.held()) return ContextError(ctx);
  // A point without a snapshot changes no file, yet it is audited and returned as a success.
  if (point.has_snapshot && !point.commit.empty()) {
    auto restored = RestoreWorkspace(ctx, point);
    if (!restored) {
      return base::Error::WithCause(fmt::format("workspace restore: {}", restored.error()),
                                    restored.error());
    }
    point.not_removed = *std::move(restored);
  }
  std::error_code ec;
  fs::create_directories(base_dir_, ec);
  if (auto audited = AppendAudit(base_dir_ / "audit.jsonl", session_id, turn_id, point.commit,
                                 std::chrono::system_clock::now());
      !audited) {
    // Only logged: the workspace has already been put back, and an error here would tell the
    // caller that the restore failed.
    base::Log(kLog, "audit append: {}", audited.error());
  }
  return point;
}

// Lists the commit's files and those added since, refuses if ignored files would be lost, checks
// out, deletes the added files, then moves branch and index to the commit. Errors are returned
// only up to and including the checkout; what fails later is logged, ignored or, for deletions,
// named in the returned list.
base::Result<std::vector<std::string>> Store::RestoreWorkspace(const base::Context& ctx,
                                                               const Checkpoint& point) {
  const std::string& commit = point.commit;
  if (!IsCommitHash(commit))
    return base::Fail(base::kInvalidArgument, "bad commit {}", base::Quote(commit));
  const fs::path repo = RepoPath(point.session_id);
  // One time limit covers all the git runs below together, not each of them.
  auto [restore_ctx, cancel] = base::WithTimeout(ctx, options_.restore_timeout);
  base::ScopedCancel cancel_restore(cancel);

  // Everything is listed before anything in the workspace changes.
  base::Result<std::vector<std::string>> added = TreeFiles(restore_ctx, repo, commit);
  std::vector<std::string> tree;
  // The variable serves twice: first it holds the commit's files, which move into tree, then the
  // files added since. A failure of either step leaves through the same exit below.
  if (added) {
    tree = *std::move(added);
    added = FilesAddedSince(restore_ctx, repo, tree);
  }
  if (!added) {
    return base::Error::WithCause(
        fmt::format("снос созданного после точки отката: {}", added.error()), added.error());
  }
  // The program's own files are never taken back or removed, whatever an
  // older snapshot holds.
  std::erase_if(*added, [&](const std::string& path) { return private_.Contains(path); });
  // With private files taken out, a commit that holds nothing else counts as empty and skips the
  // checkout below.
  std::erase_if(tree, [&](const std::string& path) { return private_.Contains(path); });

  // Putting a file back where a folder now stands makes git delete the
  // folder with everything in it, ignored files included (build output, a
  // local settings file): refuse instead, with the workspace untouched.
  QUOREL_ASSIGN_OR_RETURN(std::vector<std::string> doomed,
                          IgnoredFilesInReplacedFolders(restore_ctx, repo, tree));
  if (!doomed.empty()) {
    constexpr size_t kNamed = 10;
    // Names at most ten files and counts the rest: twelve give ten names and "и ещё 2".
    std::string names = fmt::format(
        "{}", fmt::join(doomed.begin(), doomed.begin() + std::min(doomed.size(), kNamed), ", "));
    if (doomed.size() > kNamed) names += fmt::format(" и ещё {}", doomed.size() - kNamed);
    return base::Fail(
        "откат удалил бы игнорируемые файлы в папках, на месте которых в точке "
        "отката были файлы: {}",
        names);
  }

  // A point of an emptied workspace has no files to write back (and git
  // refuses the "." path on an empty tree); the removals below do the work.
  if (!tree.empty()) {
    // With a path after "--", git writes files back without moving HEAD, and -f overwrites local
    // changes. This form does not delete files the commit lacks, which is why the added ones are
    // removed separately.
    std::vector<std::string> args = {"checkout", "-f", commit, "--", "."};
    for (std::string& spec : private_.CheckoutExcludes()) args.push_back(std::move(spec));
    GitResult checkout = git_.WorkTreeIndexed(restore_ctx, repo, "git checkout", args);
    if (!checkout.ok()) {
      // A git ended at the deadline can leave index.lock behind, and WorkTreeIndexed does not
      // clear it in that case. Left there, it would make the next command that writes the index
      // fail.
      if (DeadlineHit(restore_ctx, *checkout.error)) ClearStaleIndexLock(repo, "git checkout");
      return base::Error::WithCause(fmt::format("git checkout {}: {} ({})", commit.substr(0, 8),
                                                *checkout.error, checkout.combined),
                                    *checkout.error);
    }
  }

  std::vector<std::string> not_removed;
  // A file that cannot be removed does not stop the others; it is reported to the caller through
  // the returned list.
  for (const std::string& path : *added) {
    base::Result<Removal> removed = RemoveBelow(workspace_, path);
    if (!removed) {
      base::Log(kLog, "remove {}: {}", path, removed.error());
      not_removed.push_back(path);
    } else if (removed->outcome == RemoveOutcome::kBehindSymlink) {
      // Logged but not added to not_removed, which holds only the removals that failed.
      base::Log(kLog, "remove {}: left alone: {} is a symbolic link", path, removed->link);
    }
  }

  // Later snapshots and probes compare against the restored state: the
  // session's branch names the point, and the private index holds exactly
  // its files (files the restore removed no longer count as changed).
  GitResult branch = git_.Repo(restore_ctx, repo, {"symbolic-ref", "--short", "HEAD"});
  // git ends the name with a newline, hence the trim. A failed run, such as on a HEAD that names
  // no branch, leaves the name empty and falls back to master.
  std::string name = branch.ok() ? std::string(base::TrimSpace(branch.out)) : std::string();
  if (name.empty()) name = "master";
  (void)git_.Repo(restore_ctx, repo, {"update-ref", "refs/heads/" + name, commit});
  // read-tree replaces the index with the commit's files and does not touch the workspace. Without
  // it, files deleted above would stay listed in the index and show up as changes.
  GitResult reindex =
      git_.WorkTreeIndexed(restore_ctx, repo, "git read-tree", {"read-tree", commit});
  // A fresh read-tree leaves the entries without file times and sizes; the refresh fills them in
  // by comparing with the workspace, so later runs need not read every file again.
  if (reindex.ok()) {
    (void)git_.WorkTree(restore_ctx, repo, {"update-index", "-q", "--refresh"});
  } else {
    base::Log(kLog, "git read-tree {}: {} ({})", commit.substr(0, 8), *reindex.error,
              reindex.combined);
  }
  return not_removed;
}

// Finds ignored files that the checkout would destroy. If the commit holds a file "out" and the
// workspace now has a folder "out" with an ignored "out/a.o", the search is limited to
// ":(literal)out/" and gives "out/a.o".
base::Result<std::vector<std::string>> Store::IgnoredFilesInReplacedFolders(
    const base::Context& ctx, const fs::path& repo, const std::vector<std::string>& tree) const {
  std::vector<std::string> args = {"ls-files",           "--others", "--ignored",
                                   "--exclude-standard", "-z",       "--"};
  const size_t fixed = args.size();
  for (const std::string& path : tree) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not taken for a folder:
    // replacing it loses the link, not the files behind it.
    if (fs::symlink_status(workspace_ / path, ec).type() == fs::file_type::directory) {
      args.push_back(":(literal)" + path + "/");
    }
  }
  // With nothing after "--", git would list the ignored files of the whole workspace, and the
  // restore would be refused without cause.
  if (args.size() == fixed) return std::vector<std::string>{};
  QUOREL_ASSIGN_OR_RETURN(std::string listed,
                          Listing(git_.WorkTree(ctx, repo, args), "git ls-files --ignored"));
  std::vector<std::string> ignored;
  // SplitNul gives views into listed, which ends with this function, so the names are copied.
  for (std::string_view path : SplitNul(listed)) ignored.emplace_back(path);
  return ignored;
}

// Gives the paths stored in a commit. -r goes down into folders, and -z ends names with NUL, so
// git does not quote unusual ones.
base::Result<std::vector<std::string>> Store::TreeFiles(const base::Context& ctx,
                                                        const fs::path& repo,
                                                        std::string_view commit) const {
  GitResult run = git_.Repo(ctx, repo, {"ls-tree", "-r", "-z", std::string(commit)});
  if (!run.ok()) {
    return base::Error::WithCause(
        fmt::format("git ls-tree {}: {} ({})", commit.substr(0, 8), *run.error, run.combined),
        *run.error);
  }
  // A cut listing must not pass: files missing from it would look as if added after the commit,
  // and the restore would delete them.
  if (run.truncated) return base::Fail("git ls-tree {}: output too large", commit.substr(0, 8));
  return ParseTreeFiles(run.out);
}

// Joins the index with the untracked files and takes away the commit's own. Both are needed, since
// a file stored by a later snapshot is in the index and no longer untracked. Tree {a}, index {a,
// b} and untracked {c} give {b, c}.
base::Result<std::vector<std::string>> Store::FilesAddedSince(
    const base::Context& ctx, const fs::path& repo, const std::vector<std::string>& tree) const {
  QUOREL_ASSIGN_OR_RETURN(std::string indexed,
                          Listing(git_.WorkTree(ctx, repo, {"ls-files", "-s", "--cached", "-z"}),
                                  "git ls-files --cached"));
  QUOREL_ASSIGN_OR_RETURN(
      std::string untracked,
      Listing(git_.WorkTree(ctx, repo, {"ls-files", "--others", "--exclude-standard", "-z"}),
              "git ls-files --others"));

  // Holds views into tree, which outlives it; listed owns its strings, because path is moved away
  // after it is recorded.
  std::unordered_set<std::string_view> known(tree.begin(), tree.end());
  std::vector<std::string> added;
  std::unordered_set<std::string> listed;
  auto add = [&](std::string path) {
    if (known.contains(path) || listed.contains(path)) return;
    listed.insert(path);
    added.push_back(std::move(path));
  };
  for (std::string& path : ParseIndexFiles(indexed)) add(std::move(path));
  for (std::string_view path : SplitNul(untracked)) add(std::string(path));
  return added;
}

// ---- Probes ----

base::Result<std::string> Store::ProbeStatus(const base::Context& ctx,
                                             std::string_view session_id) {
  // The error kind tells callers why there is no answer: kUnavailable when the store cannot be
  // used, kNotFound when the session has no snapshot yet to compare with.
  if (session_id.empty() || base_dir_.empty()) {
    return base::Fail(base::kUnavailable, "probe: no workspace");
  }
  if (auto checked = CheckSessionId(session_id); !checked) {
    return checked.error().Wrap("probe");
  }
  GitLock lock(*this, ctx);
  if (!lock.held()) return ContextError(ctx);
  if (std::string reason = Reason(); !reason.empty()) {
    return base::Fail(base::kUnavailable, "probe: store disabled: {}", reason);
  }
  const fs::path repo = RepoPath(session_id);
  std::error_code ec;
  if (!fs::exists(repo / "HEAD", ec)) return base::Fail(base::kNotFound, "probe: no snapshot repo");

  auto [probe_ctx, cancel] = base::WithTimeout(ctx, options_.status_timeout);
  base::ScopedCancel cancel_probe(cancel);
  // A repository has a HEAD file from its creation, but HEAD names a commit only after the first
  // snapshot, so the file test above is not enough.
  if (!git_.Repo(probe_ctx, repo, {"rev-parse", "HEAD"}).ok()) {
    return base::Fail(base::kNotFound, "probe: no baseline HEAD");
  }
  GitResult status = Status(probe_ctx, repo);
  if (!status.ok()) {
    return base::Error::WithCause(fmt::format("probe: git status: {}", *status.error),
                                  *status.error);
  }
  if (status.truncated) return base::Fail("probe: git status: output too large");
  return std::move(status.out);
}

// Counts changes against the session's last commit. Restore moves the branch to the restored
// point, so after a restore the count starts from there.
base::Result<int64_t> Store::ChangedSinceTurn(const base::Context& ctx,
                                              std::string_view session_id) {
  QUOREL_ASSIGN_OR_RETURN(std::string out, ProbeStatus(ctx, session_id));
  return static_cast<int64_t>(ParsePorcelainFiles(out).size());
}

base::Result<std::vector<std::string>> Store::ChangedFilesSinceTurn(const base::Context& ctx,
                                                                    std::string_view session_id) {
  QUOREL_ASSIGN_OR_RETURN(std::string out, ProbeStatus(ctx, session_id));
  return ParsePorcelainFiles(out);
}

}  // namespace quorel::checkpoint
