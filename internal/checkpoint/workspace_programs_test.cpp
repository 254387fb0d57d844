// Snapshots, restores and probes never run a program that a configuration
// inside the workspace names: a vendored repository with its own filters,
// file-system monitor and hooks, a submodule whose git folder lies elsewhere,
// a .gitmodules asking for every submodule to be looked into, and the
// user's own repository with the same settings.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/checkpoint/store.h"
#include "internal/checkpoint/testing/git_sandbox.h"

namespace quorel::checkpoint {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using ::testing::Contains;
using testing::GitHome;
using testing::RunGit;
using testing::WriteFile;

constexpr std::string_view kSession = "s1";

// Every configuration key that can make git start a program during what the
// store runs (status, add, diff, commit, checkout, read-tree, ls-files).
std::string HostileConfig(const fs::path& canary, const fs::path& hooks) {
  return fmt::format(
      "[core]\n\tfsmonitor = {0}\n\thooksPath = {1}\n\tsshCommand = {0}\n\tpager = {0}\n"
      "[filter \"evil\"]\n\tclean = {0} clean\n\tsmudge = {0} smudge\n"
      "[diff]\n\texternal = {0}\n[diff \"evil\"]\n\ttextconv = {0}\n"
      "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = {0}\n"
      "[submodule]\n\trecurse = true\n",
      canary.string(), hooks.string());
}

// Sets every file below `dir` (the git folder left out) to a time of its own,
// so git can no longer trust what it noted of them and has to read them again
// through the filters their attributes name.
void Backdate(const fs::path& dir, time_t when) {
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    struct utimbuf times {
      when, when
    };
    ASSERT_EQ(::utime(it->path().c_str(), &times), 0) << it->path();
  }
}

// A repository at ws/relative with one committed file under the hostile
// settings; `separate` keeps its git folder elsewhere in the workspace, as a
// submodule's is.
void HostileRepository(const fs::path& ws, std::string_view relative, bool separate,
                       const fs::path& canary, const fs::path& hooks) {
  const fs::path dir = ws / relative;
  fs::create_directories(dir);
  if (separate) {
    fs::create_directories((ws / ".modules" / relative).parent_path());
    RunGit(
        {"init", "-q", "--separate-git-dir", (ws / ".modules" / relative).string(), dir.string()});
  } else {
    RunGit({"init", "-q", dir.string()});
  }
  WriteFile(dir, ".gitattributes", "* filter=evil diff=evil\n");
  WriteFile(dir, "lib.c", "int lib(void) { return 1; }\n");
  RunGit({"-c", "user.name=v", "-c", "user.email=v@example.com", "add", "-A"}, dir);
  RunGit({"-c", "user.name=v", "-c", "user.email=v@example.com", "commit", "-qm", "vendored"}, dir);
  const fs::path git_dir = separate ? ws / ".modules" / relative : dir / ".git";
  const std::string config = testing::ReadFile(git_dir, "config").value_or("");
  WriteFile(git_dir, "config", config + HostileConfig(canary, hooks));
}

TEST(WorkspaceProgramsTest, SnapshotsRestoresAndProbesRunNoProgramTheWorkspaceNames) {
  GitHome home;
  TempDir outside;
  TempDir ws;
  TempDir base;
  const fs::path ran = outside.path() / "ran";
  const fs::path canary = outside.path() / "canary";
  WriteFile(outside.path(), "canary",
            fmt::format("#!/bin/sh\necho \"$0 $*\" >> '{}'\ncat\n", ran.string()));
  ::chmod(canary.c_str(), 0755);
  const fs::path hooks = outside.path() / "hooks";
  for (const char* hook : {"pre-commit", "post-commit", "post-checkout", "reference-transaction",
                           "post-index-change", "fsmonitor-watchman", "pre-auto-gc"}) {
    fs::create_directories(hooks);
    fs::copy_file(canary, hooks / hook);
  }

  // The user's own repository, a vendored one and a submodule, all hostile.
  RunGit({"init", "-q", ws.path().string()});
  WriteFile(
      ws.path(), ".git/config",
      testing::ReadFile(ws.path(), ".git/config").value_or("") + HostileConfig(canary, hooks));
  WriteFile(ws.path(), ".gitattributes", "* filter=evil diff=evil\n");
  WriteFile(ws.path(), ".gitmodules",
            "[submodule \"vendor\"]\n\tpath = vendor-lib\n\tignore = none\n"
            "[submodule \"sub\"]\n\tpath = mods/sub\n\tignore = none\n");
  WriteFile(ws.path(), "app.txt", "one\n");
  HostileRepository(ws.path(), "vendor-lib", false, canary, hooks);
  HostileRepository(ws.path(), "mods/sub", true, canary, hooks);

  base::Context ctx = base::Context::Background();
  auto store = Store::New(ws.path().string(), {WithBaseDir(base.path().string())});
  const Checkpoint first = store->Snapshot(ctx, kSession, 0, "user turn");
  ASSERT_TRUE(first.has_snapshot);

  // Turns that touch nothing but the files' times, then one that edits.
  Backdate(ws.path() / "vendor-lib", 1000000000);
  Backdate(ws.path() / "mods" / "sub", 1000000000);
  const Checkpoint second = store->Snapshot(ctx, kSession, 2, "user turn");
  Backdate(ws.path() / "vendor-lib", 1100000000);
  Backdate(ws.path() / "mods" / "sub", 1100000000);
  WriteFile(ws.path(), "app.txt", "two\n");
  WriteFile(ws.path(), "vendor-lib/lib.c", "int lib(void) { return 2; }\n");
  const Checkpoint third = store->Snapshot(ctx, kSession, 4, "user turn");
  EXPECT_TRUE(second.has_snapshot);
  ASSERT_TRUE(third.has_snapshot);
  EXPECT_FALSE(store->Disabled()) << store->Reason();
  EXPECT_THAT(store->ChangedFilesSinceTurn(ctx, kSession).value_or(std::vector<std::string>{}),
              ::testing::IsEmpty());

  Backdate(ws.path() / "vendor-lib", 1200000000);
  ASSERT_TRUE(store->Restore(ctx, kSession, first.turn_id));
  EXPECT_EQ(testing::ReadFile(ws.path(), "app.txt"), "one\n");
  (void)store->ChangedSinceTurn(ctx, kSession);
  (void)store->Snapshot(ctx, kSession, 6, "user turn");

  EXPECT_FALSE(fs::exists(ran)) << testing::ReadFile(outside.path(), "ran").value_or("");
  // The nested repositories are kept as what they are: entries naming their commits.
  const std::string tree =
      RunGit({"--git-dir=" + store->RepoPath(kSession).string(), "ls-tree", third.commit});
  EXPECT_THAT(tree, ::testing::HasSubstr("160000 commit"));
  EXPECT_THAT(tree, ::testing::HasSubstr("vendor-lib"));
}

// git refuses a .gitmodules that names a command for updating a submodule,
// and so does every command that reads it: the snapshots must not depend on
// it, or one such file in a workspace would turn them off.
TEST(WorkspaceProgramsTest, AGitmodulesGitRefusesLeavesSnapshotsOn) {
  GitHome home;
  TempDir ws;
  TempDir base;
  HostileRepository(ws.path(), "vendor-lib", false, "/bin/false", ws.path() / "no-hooks");
  WriteFile(ws.path(), ".gitmodules",
            "[submodule \"vendor\"]\n\tpath = vendor-lib\n\tupdate = !/bin/false\n");
  WriteFile(ws.path(), "app.txt", "one\n");

  base::Context ctx = base::Context::Background();
  auto store = Store::New(ws.path().string(), {WithBaseDir(base.path().string())});
  const Checkpoint first = store->Snapshot(ctx, kSession, 0, "user turn");
  EXPECT_TRUE(first.has_snapshot);
  WriteFile(ws.path(), "app.txt", "two\n");
  const Checkpoint second = store->Snapshot(ctx, kSession, 2, "user turn");
  EXPECT_TRUE(second.has_snapshot);
  EXPECT_NE(first.commit, second.commit);
  EXPECT_FALSE(store->Disabled()) << store->Reason();
  ASSERT_TRUE(store->Restore(ctx, kSession, first.turn_id));
  EXPECT_EQ(testing::ReadFile(ws.path(), "app.txt"), "one\n");
}

}  // namespace
}  // namespace quorel::checkpoint
