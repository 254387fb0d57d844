#pragma once
// Store: per chat session, a private bare git repository whose work tree is the
// workspace, plus the session's index of rollback points, so that a session can
// be rolled back to an earlier user message together with the workspace's
// files. The user's own repository is never touched. One Store per process;
// thread-safe: every git run and every index access holds one lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/checkpoint/git_runner.h"
#include "internal/checkpoint/pending.h"
#include "internal/checkpoint/private_paths.h"

namespace quorel::checkpoint {

// Settings of a new Store. Only the base folder is meant to change in the
// program; the budgets are settable so tests need not wait for them.
struct StoreOptions {
  // Folder holding one folder per session (and the audit log). Empty:
  // <workspace>/.quorel/checkpoints.
  std::filesystem::path base_dir;
  // Budget of a `git status` run.
  base::Duration status_timeout = std::chrono::seconds(8);
  // Budget shared by status, staging, staged names, commit and head of one snapshot.
  base::Duration op_timeout = std::chrono::seconds(20);
  // Budget of creating a session's repository.
  base::Duration init_timeout = std::chrono::seconds(20);
  // Budget of putting the workspace back to a point.
  base::Duration restore_timeout = std::chrono::seconds(30);
  // Largest number of changed paths one snapshot commits (below 1: 20000).
  int64_t max_files = 20000;
};

using Option = std::function<void(StoreOptions&)>;

// Uses `dir` (trimmed of white space) as the base folder; blank text changes nothing.
Option WithBaseDir(std::string_view dir);

// <per-machine folder>/checkpoints: where the program keeps the repositories.
std::filesystem::path DefaultBaseDir();

class Store {
 public:
  // A store for `workspace`. Never fails: with an empty workspace it is
  // disabled with "no workspace" (options not applied), and without git on
  // the PATH with "git not on PATH". Relative folders are made absolute.
  static std::unique_ptr<Store> New(std::string_view workspace,
                                    const std::vector<Option>& options = {});

  // Closes the store (see Close).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Ends the background snapshots (their git runs are stopped) and waits for
  // their threads. Later snapshots give unrecorded points. Idempotent.
  void Close();

  // Whether snapshots are off for the rest of the process, and why.
  bool Disabled() const;
  std::string Reason() const;

  // Records a rollback point of the workspace before message `message_idx`
  // and gives it; never fails. When git is missing or fails by itself the
  // store disables itself and the point comes back unrecorded; when a run is
  // out of time (or `ctx` ends), or more than max_files paths changed, an
  // index-only point (has_snapshot false) is recorded and the store stays on.
  // Files git cannot take are left out and named in the point's `skipped`.
  // An empty session id, or one longer than 128 bytes, gives an unrecorded
  // point (the store stays on). Blocks up to about
  // op_timeout (plus init_timeout for a session's first snapshot).
  Checkpoint Snapshot(const base::Context& ctx, std::string_view session_id, int64_t message_idx,
                      std::string_view reason);

  // Snapshot on a thread of its own; returns at once. The run ends early when
  // `ctx` ends or the store is closed.
  std::shared_ptr<Pending> SnapshotAsync(const base::Context& ctx, std::string session_id,
                                         int64_t message_idx, std::string reason);

  // The session's points, oldest first; a missing index is an empty list. A
  // line longer than 64 KiB ends the reading with an error whose payload is
  // PartialIndex (the points read so far).
  base::Result<std::vector<Checkpoint>> List(const base::Context& ctx, std::string_view session_id);

  // The first point of List with this turn id. kNotFound:
  // "checkpoint <turn> not found for session <session>".
  base::Result<Checkpoint> Get(const base::Context& ctx, std::string_view session_id,
                               std::string_view turn_id);

  // Puts the workspace back to the point's snapshot: every file of the point
  // is written back, and files created since then (staged by a later
  // snapshot or untracked, but not ignored) are removed. Nothing outside the
  // workspace is written or removed: a path below a folder that is a
  // symbolic link is left alone and logged. The session's branch then names
  // the point's commit, and a line goes to the audit log. An index-only point
  // changes no file. Files it had to remove but could not come back in the
  // point's `not_removed`. The program's own files (private paths) are never
  // touched. Errors: Get's, or "workspace restore: ..." with the workspace
  // untouched when listing failed or when putting a file back would delete
  // ignored files in a folder standing in its place (naming them), or partly restored when git
  // checkout failed.
  base::Result<Checkpoint> Restore(const base::Context& ctx, std::string_view session_id,
                                   std::string_view turn_id);

  // Drops the points at or after message `keep_before` from the session's
  // index (the repository keeps their commits). Writes nothing when every
  // point stays.
  base::Result<> Prune(const base::Context& ctx, std::string_view session_id, int64_t keep_before);

  // How many / which workspace paths differ from the session's latest
  // snapshot, names exactly as on disk. Errors (never creating anything):
  // "probe: no workspace", "probe: store disabled: <reason>", "probe: no
  // snapshot repo", "probe: no baseline HEAD", "probe: git status: ...".
  base::Result<int64_t> ChangedSinceTurn(const base::Context& ctx, std::string_view session_id);
  base::Result<std::vector<std::string>> ChangedFilesSinceTurn(const base::Context& ctx,
                                                               std::string_view session_id);

  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& base_dir() const { return base_dir_; }
  // The session's folder: <legacy base>/<safe id> when that exists, else
  // <base>/<safe id>.
  std::filesystem::path SessionDir(std::string_view session_id) const;
  std::filesystem::path RepoPath(std::string_view session_id) const;
  std::filesystem::path IndexPath(std::string_view session_id) const;

 private:
  struct AsyncJob;
  // The store's one lock, held for a whole snapshot, restore, probe or index
  // access; waiting for it ends with the caller's context.
  class GitLock {
   public:
    GitLock(Store& store, const base::Context& ctx) : store_(store) {
      std::unique_lock lock(store_.gate_mu_);
      held_ = ctx.Wait(store_.gate_cv_, lock, [this] { return !store_.gate_busy_; });
      if (held_) store_.gate_busy_ = true;
    }
    ~GitLock() {
      if (!held_) return;
      {
        std::lock_guard lock(store_.gate_mu_);
        store_.gate_busy_ = false;
      }
      store_.gate_cv_.notify_all();
    }
    GitLock(const GitLock&) = delete;
    GitLock& operator=(const GitLock&) = delete;
    bool held() const { return held_; }

   private:
    Store& store_;
    bool held_ = false;
  };

  struct Token {};

 public:
  Store(Token, std::filesystem::path workspace, std::filesystem::path legacy_base_dir,
        StoreOptions options, std::string git, std::string disabled);

 private:
  // The status run shared by snapshots and probes (untracked files listed one by one).
  GitResult Status(const base::Context& ctx, const std::filesystem::path& repo) const;
  // The arguments of the staging run, given the paths the status named.
  base::Result<std::vector<std::string>> StageArguments(
      const base::Context& ctx, const std::filesystem::path& repo,
      const std::vector<std::string>& changed) const;
  base::Result<std::filesystem::path> EnsureRepo(const base::Context& ctx,
                                                 std::string_view session_id);
  Checkpoint Record(std::string_view session_id, Checkpoint point);
  Checkpoint Degrade(const std::filesystem::path& repo, std::string_view session_id,
                     std::string_view op, base::Duration budget, const base::Error& error,
                     Checkpoint point);
  void Disable(std::string reason);
  base::Result<std::vector<Checkpoint>> ListLocked(std::string_view session_id) const;
  // Gives the files it had to remove but could not.
  base::Result<std::vector<std::string>> RestoreWorkspace(const base::Context& ctx,
                                                          const Checkpoint& point);
  // Ignored files inside folders that stand where `tree` has a file.
  base::Result<std::vector<std::string>> IgnoredFilesInReplacedFolders(
      const base::Context& ctx, const std::filesystem::path& repo,
      const std::vector<std::string>& tree) const;
  // Paths in the index or untracked (not ignored) that `tree` does not hold:
  // index paths first, then untracked ones, each once.
  base::Result<std::vector<std::string>> FilesAddedSince(
      const base::Context& ctx, const std::filesystem::path& repo,
      const std::vector<std::string>& tree) const;
  // The file paths of a commit, nested repositories left out.
  base::Result<std::vector<std::string>> TreeFiles(const base::Context& ctx,
                                                   const std::filesystem::path& repo,
                                                   std::string_view commit) const;
  // Status output of the session's repository for the probes.
  base::Result<std::string> ProbeStatus(const base::Context& ctx, std::string_view session_id);
  void ReapFinishedJobs();

  const std::filesystem::path workspace_;
  const std::filesystem::path base_dir_;
  const std::filesystem::path legacy_base_dir_;
  const StoreOptions options_;
  const GitRunner git_;
  const PrivatePaths private_;

  // Guards disabled_ only (read without taking the git lock).
  mutable std::mutex state_mu_;
  std::string disabled_;

  // State of GitLock.
  std::mutex gate_mu_;
  std::condition_variable_any gate_cv_;
  bool gate_busy_ = false;

  // Background snapshots; Close cancels `life_` and joins them.
  base::Context life_;
  base::CancelFunc life_cancel_;
  std::mutex jobs_mu_;
  std::vector<std::unique_ptr<AsyncJob>> jobs_;
  bool closed_ = false;
};

}  // namespace quorel::checkpoint
