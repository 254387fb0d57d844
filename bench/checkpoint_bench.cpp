// Workspace snapshots and restore on a generated 10,000-file workspace, each
// next to the same git commands run from a plain shell script in the same run:
// "git_ms" is the script's time, "ratio" ours over it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/checkpoint/git_runner.h"
#include "internal/checkpoint/store.h"
#include "internal/checkpoint/testing/git_sandbox.h"

namespace quorel::checkpoint {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 10,000 files at 200 a folder give 50 folders, d000 to d049. ChangeThousand counts on both
// figures: its file numbers must stay below 10,000 and its folder numbers below 50.
constexpr int kFiles = 10000;
constexpr int kPerFolder = 200;

// What a snapshot does, as plain git commands.
constexpr std::string_view kSnapshotScript = R"sh(#!/bin/sh
set -e
gd="$1"; wt="$2"; cd "$wt"
g() { git --git-dir="$gd" --work-tree="$wt" "$@"; }
if [ ! -e "$gd/HEAD" ]; then
  git init -q --bare "$gd"
  for kv in core.autocrlf=false core.filemode=false commit.gpgsign=false \
            advice.addEmbeddedRepo=false user.name=bench user.email=bench@localhost; do
    git --git-dir="$gd" config "${kv%%=*}" "${kv#*=}"
  done
  mkdir -p "$gd/info"; printf '/.quorel/\n/.git/\n' > "$gd/info/exclude"
fi
g status --porcelain -uall >/dev/null
g add -A
if [ -n "$(g diff --cached --name-only)" ]; then g commit -q -m snapshot; fi
g rev-parse HEAD
)sh";

// What a restore does, as plain git commands.
constexpr std::string_view kRestoreScript = R"sh(#!/bin/sh
set -e
gd="$1"; wt="$2"; commit="$3"; tmp="$4"; cd "$wt"
g() { git --git-dir="$gd" --work-tree="$wt" "$@"; }
git --git-dir="$gd" ls-tree -r --name-only "$commit" | sort > "$tmp/tree"
{ g ls-files --cached; g ls-files --others --exclude-standard; } | sort -u > "$tmp/have"
g checkout -f "$commit" -- .
comm -23 "$tmp/have" "$tmp/tree" | tr '\n' '\0' | xargs -0 -r rm -f --
branch=$(git --git-dir="$gd" symbolic-ref --short HEAD || echo master)
git --git-dir="$gd" update-ref "refs/heads/$branch" "$commit"
)sh";

// The same file and round give the same bytes, and a new round changes only the first line. The
// filler is 200 to 899 bytes long, so sizes vary over the workspace: file 750 gets 200 + 50 = 250.
std::string Content(int file, int round) {
  return fmt::format("file {} round {}\n{}\n", file, round, std::string(200 + file % 700, 'x'));
}

// Replaces the whole file, or creates it if it is gone. The stream closes on return, so a snapshot
// started next sees the full content. The parent folder must exist already: the stream doesn't
// make it, and a failed open isn't reported.
void Write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// File 450 is d002/f00450.txt, since 450 / 200 is 2. This only builds the path; the World
// constructor makes the folders.
fs::path FileOf(const fs::path& ws, int i) {
  return ws / fmt::format("d{:03}", i / kPerFolder) / fmt::format("f{:05}.txt", i);
}

// One workspace, one store and one plain repository for the whole run.
struct World {
  testing::GitHome home;
  base::testing::TempDir ws;
  base::testing::TempDir base;
  base::testing::TempDir scratch;
  // Declared after the folders it works on, so it is destroyed before they are.
  std::unique_ptr<Store> store;
  base::Context ctx = base::Context::Background();
  // Number of the latest Edit. It grows over the whole run and is not reset between benchmarks, so
  // an edit doesn't write back bytes that an earlier round left in a file.
  int round = 0;

  // Fills the workspace with round 0 of every file, then sets up the scripts and the store.
  // Scripts, plain repositories and the store's own data go to folders other than the workspace,
  // so they don't become part of what is snapshotted.
  World() {
    for (int i = 0; i < kFiles; ++i) {
      // The first file of each group of 200 makes the folder for the whole group.
      if (i % kPerFolder == 0) fs::create_directories(FileOf(ws.path(), i).parent_path());
      Write(FileOf(ws.path(), i), Content(i, 0));
    }
    Write(scratch / "snapshot.sh", kSnapshotScript);
    Write(scratch / "restore.sh", kRestoreScript);
    // Budgets out of reach: the run measures speed, and a busy machine must
    // not turn a snapshot into an index-only point.
    store = Store::New(ws.path().string(), {WithBaseDir(base.path().string()), [](StoreOptions& s) {
                                              s.status_timeout = std::chrono::minutes(10);
                                              s.op_timeout = std::chrono::minutes(10);
                                              s.init_timeout = std::chrono::minutes(10);
                                              s.restore_timeout = std::chrono::minutes(10);
                                            }});
  }

  // Runs a script; its time in seconds and its trimmed output.
  std::pair<double, std::string> Script(std::string_view name, std::vector<std::string> args) {
    base::ProcessOptions options;
    // Run through sh, so the script file needs no execute permission. The args that follow become
    // $1, $2 and so on in the script.
    options.argv = {"/bin/sh", (scratch / std::string(name)).string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = GitEnv(base::Environ());
    // The time covers the start of the shell and every git process in the script, not just git's
    // own work.
    auto start = Clock::now();
    auto run = base::RunProcess(ctx, options);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A failure is printed and the time measured so far is still returned, so a message on stderr
    // means the git figures of that run don't count.
    if (!run || run->exit_code != 0) {
      fmt::print(stderr, "{} failed: {}\n", name, run ? run->err : run.error().What());
    }
    // For the snapshot script this is the commit id from its closing rev-parse, as its other
    // commands are quiet or redirected.
    return {seconds, run ? std::string(base::TrimSpace(run->out)) : std::string()};
  }
  // `repo` is a folder name under scratch. The first call with a new name also creates and
  // configures the repository, so a caller that wants the cost of a later snapshot must make one
  // call beforehand.
  double GitSnapshot(const std::string& repo) {
    return Script("snapshot.sh", {(scratch / repo).string(), ws.path().string()}).first;
  }
  // Takes a full snapshot as well, not just a lookup. When nothing has changed since the last one
  // the script makes no commit, and the id is that of the existing HEAD.
  std::string GitHead(const std::string& repo) {
    return Script("snapshot.sh", {(scratch / repo).string(), ws.path().string()}).second;
  }

  // Times one snapshot of ours.
  std::pair<double, Checkpoint> Ours(std::string_view session, int64_t idx) {
    auto start = Clock::now();
    Checkpoint point = store->Snapshot(ctx, session, idx, "user turn");
    return {std::chrono::duration<double>(Clock::now() - start).count(), point};
  }

  // Rewrites `count` files spread evenly over the workspace: 100 gives a step of 100 and files 0,
  // 100, ..., 9,900; 600 gives a step of 16 and files 0 to 9,584. `count` must lie between 1 and
  // kFiles: zero would divide by zero, and more would make the step 0 and write file 0 each time.
  void Edit(int count) {
    ++round;
    const int step = kFiles / count;
    for (int i = 0; i < count; ++i) Write(FileOf(ws.path(), i * step), Content(i * step, round));
  }
};

// Built on the first call, which the benchmarks make before their loops. Each benchmark finds the
// files as the one before left them, so each works under session and repository names of its own.
World& TheWorld() {
  static World world;
  return world;
}

// Reports ours as the benchmark's time and the plain-git script beside it.
struct Pair {
  double ours = 0;
  double git = 0;
  // Call it after the loop, when the iteration count is final. The sums are in seconds: 0.6 s over
  // 2 iterations is reported as 300 ms.
  void Report(benchmark::State& state) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["git_ms"] = git / n * 1e3;
    state.counters["ratio"] = git > 0 ? ours / git : 0;
  }
};

// A new session and a new repository name in each iteration, so that both sides pay for creating a
// repository and storing all 10,000 files.
void BM_SnapshotFirst(benchmark::State& state) {
  World& w = TheWorld();
  Pair pair;
  int n = 0;
  for (auto _ : state) {
    ++n;
    auto [ours, point] = w.Ours(fmt::format("first-{}", n), 0);
    if (!point.has_snapshot) state.SkipWithError(w.store->Reason().c_str());
    const double git = w.GitSnapshot(fmt::format("first-{}.git", n));
    pair.ours += ours;
    pair.git += git;
    // Only our time becomes the benchmark's own; the script's time shows up in the counters alone.
    state.SetIterationTime(ours);
  }
  pair.Report(state);
}
BENCHMARK(BM_SnapshotFirst)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The snapshots before the loop pay for the first full store on both sides. Inside the loop no
// file is written, so what is timed is finding out that nothing changed; the script then skips its
// commit.
void BM_SnapshotUnchanged(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.Ours("steady", 0).second.has_snapshot) state.SkipWithError("no first snapshot");
  w.GitSnapshot("steady.git");
  Pair pair;
  for (auto _ : state) {
    auto [ours, point] = w.Ours("steady", 1);
    const double git = w.GitSnapshot("steady.git");
    pair.ours += ours;
    pair.git += git;
    state.SetIterationTime(ours);
  }
  pair.Report(state);
}
BENCHMARK(BM_SnapshotUnchanged)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SnapshotAfter100Edits(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.Ours("edits", 0).second.has_snapshot) state.SkipWithError("no first snapshot");
  w.GitSnapshot("edits.git");
  Pair pair;
  for (auto _ : state) {
    // One edit serves both sides: each repository last saw the tree before it, so both have the
    // same 100 files to pick up. It runs before the clock starts.
    w.Edit(100);
    auto [ours, point] = w.Ours("edits", 1);
    // Proves that the snapshot staged the edited files and nothing else, so the time is for the
    // intended work.
    if (point.files != 100) state.SkipWithError("expected 100 staged files");
    const double git = w.GitSnapshot("edits.git");
    pair.ours += ours;
    pair.git += git;
    state.SetIterationTime(ours);
  }
  pair.Report(state);
}
BENCHMARK(BM_SnapshotAfter100Edits)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1,000 changes since the point: 600 edited, 200 deleted, 200 new files.
void ChangeThousand(World& w) {
  w.Edit(600);
  // Files 7, 57, ..., 9,957. These numbers are odd while Edit(600) writes multiples of 16, so no
  // file is both edited and deleted and the counts add up to 1,000.
  for (int i = 0; i < 200; ++i) fs::remove(FileOf(w.ws.path(), i * 50 + 7));
  for (int i = 0; i < 200; ++i) {
    // Four new files in each of the 50 folders: new0000, new0050, new0100 and new0150 go to d000.
    Write(w.ws.path() / fmt::format("d{:03}", i % 50) / fmt::format("new{:04}.txt", i), "new\n");
  }
}

void BM_RestoreAfter1000Changes(benchmark::State& state) {
  World& w = TheWorld();
  Checkpoint point = w.Ours("restore", 0).second;
  if (!point.has_snapshot) state.SkipWithError("no snapshot to restore");
  // The plain repository records the same tree as `point`, so both restores aim at the same state.
  const std::string commit = w.GitHead("restore.git");
  Pair pair;
  for (auto _ : state) {
    ChangeThousand(w);
    auto start = Clock::now();
    auto restored = w.store->Restore(w.ctx, "restore", point.turn_id);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (!restored) state.SkipWithError(restored.error().What().c_str());
    // The changes are made again because the restore above has just undone them. The script's
    // restore then brings the files back for the next iteration.
    ChangeThousand(w);
    const double git =
        w.Script("restore.sh", {(w.scratch / "restore.git").string(), w.ws.path().string(), commit,
                                w.scratch.path().string()})
            .first;
    pair.ours += ours;
    pair.git += git;
    state.SetIterationTime(ours);
  }
  pair.Report(state);
}
BENCHMARK(BM_RestoreAfter1000Changes)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- The wait before a turn's first tool, on a workspace of ~100 entries ----

// A workspace of 90 files in 10 folders (100 entries), snapshotted at the
// start of each turn through SnapshotAsync and waited for as the agent does
// before its first tool. "first_ms" is a session's first turn (its repository
// is made), "turn_ms" a later turn after three files changed; "git_ms" the
// plain script for a later turn. Goal: turn_ms at most 50.
void BM_SnapshotWaitSmallWorkspace(benchmark::State& state) {
  testing::GitHome home;
  base::testing::TempDir ws;
  base::testing::TempDir base_dir;
  base::testing::TempDir scratch;
  for (int folder = 0; folder < 10; ++folder) {
    fs::create_directories(ws / fmt::format("dir{}", folder));
    for (int i = 0; i < 9; ++i) {
      // The folder isn't part of the content, so file3.txt has the same bytes in all ten folders.
      Write(ws / fmt::format("dir{}", folder) / fmt::format("file{}.txt", i), Content(i, 0));
    }
  }
  Write(scratch / "snapshot.sh", kSnapshotScript);
  // Default time budgets here, unlike the store of the large workspace.
  auto store = Store::New(ws.path().string(), {WithBaseDir(base_dir.path().string())});
  const base::Context ctx = base::Context::Background();
  auto run_script = [&](const std::string& repo) {
    base::ProcessOptions options;
    options.argv = {"/bin/sh", (scratch / "snapshot.sh").string(), (scratch / repo).string(),
                    ws.path().string()};
    options.env = GitEnv(base::Environ());
    const auto start = Clock::now();
    (void)base::RunProcess(ctx, options);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // The clock starts before SnapshotAsync, so the figure includes starting the job as well as
  // waiting for it.
  auto wait = [&](const std::string& session, int64_t idx, bool* ok) {
    const auto start = Clock::now();
    base::Result<Checkpoint> point = store->SnapshotAsync(ctx, session, idx, "user turn")->Wait(ctx);
    *ok = point && point->has_snapshot;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double first = 0;
  double turn = 0;
  double git = 0;
  int n = 0;
  for (auto _ : state) {
    bool ok = false;
    // `n` is already 1 when the first iteration writes its changes below, so they differ from the
    // round 0 files, and each later iteration writes a new round.
    const std::string session = fmt::format("small{}", n++);
    first += wait(session, 0, &ok);
    // Creates the repository; its time is dropped so that git_ms holds later turns only.
    run_script(session + ".git");
    for (int i = 0; i < 3; ++i) {
      Write(ws / fmt::format("dir{}", i) / "file0.txt", Content(i, n));
    }
    const double seconds = wait(session, 2, &ok);
    if (!ok) state.SkipWithError(store->Reason().c_str());
    turn += seconds;
    // The later turn is the benchmark's time; the first turn appears only as first_ms.
    state.SetIterationTime(seconds);
    git += run_script(session + ".git");
  }
  const double count = static_cast<double>(state.iterations());
  state.counters["first_ms"] = first / count * 1e3;
  state.counters["turn_ms"] = turn / count * 1e3;
  state.counters["git_ms"] = git / count * 1e3;
}
BENCHMARK(BM_SnapshotWaitSmallWorkspace)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::checkpoint
