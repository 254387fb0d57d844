// Rollback points give back exactly the bytes they took, whatever the
// workspace's and the user's git settings, and stay on for ordinary content.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/checkpoint/index_file.h"
#include "internal/checkpoint/store.h"
#include "internal/checkpoint/testing/git_sandbox.h"

namespace quorel::checkpoint {
namespace {

namespace fs = std::filesystem;
using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::GitHome;
using testing::RunGit;
using testing::ScopedEnv;
using testing::WriteFile;

// TreeOf looks only in this session's repository, so tests that call it must snapshot under this
// id.
constexpr std::string_view kSession = "s1";

// Lists the file paths in a commit. With -r git names the files inside folders instead of the
// folders, and with -z it leaves names unquoted and ends each with a NUL.
std::vector<std::string> TreeOf(const Store& store, const std::string& commit) {
  std::string out = RunGit({"--git-dir=" + store.RepoPath(kSession).string(), "ls-tree", "-r",
                            "-z", "--name-only", commit});
  std::vector<std::string> names;
  for (size_t start = 0; start < out.size();) {
    // Relies on the NUL after the last name as well: it puts start exactly at out.size(), which
    // ends the loop.
    size_t end = out.find('\0', start);
    names.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Each row sets up git settings the user or the workspace may have, takes a
// point, changes every file, restores the point and compares byte for byte.
TEST(SnapshotFidelityTest, RestoresAreByteExactWhateverTheGitSettings) {
  // The gitconfig text is added to the sandbox's default configuration, and an empty gitattributes
  // means that no such file is written.
  struct Case {
    std::string_view name;
    std::string_view gitconfig;
    std::string_view gitattributes;
    // Extra files of the user's configuration folder (relative to HOME).
    std::vector<std::pair<std::string_view, std::string_view>> home_files;
  };
  // The *.dat rows would make git ignore data.dat, which must be stored all the same. The others
  // would make git rewrite text or links on the way in or out.
  const Case kCases[] = {
      {"text=auto with crlf", "", "* text=auto eol=crlf\n", {}},
      {"working-tree-encoding", "", "*.txt working-tree-encoding=UTF-16\n", {}},
      {"ident", "", "* ident\n", {}},
      {"filter from the global settings",
       "[filter \"up\"]\n\tclean = tr a-z A-Z\n\tsmudge = cat\n\trequired = true\n",
       "*.txt filter=up\n",
       {}},
      {"global core.eol and autocrlf", "[core]\n\teol = crlf\n\tautocrlf = true\n", "", {}},
      {"global core.symlinks=false", "[core]\n\tsymlinks = false\n", "", {}},
      {"global excludesFile", "[core]\n\texcludesFile = ~/ignore-these\n", "",
       {{"ignore-these", "*.dat\n"}}},
      {"the personal ignore file read by default", "", "", {{".config/git/ignore", "*.dat\n"}}},
      {"the personal attributes file read by default", "", "",
       {{".config/git/attributes", "* text eol=crlf\n"}}},
  };
  // One LF line, one CRLF line and an end without a newline, so converting line ends in either
  // direction changes the bytes.
  const std::string kMixed = "line one\nline two\r\nno end";
  // With the ident attribute in force, git would expand this keyword on checkout.
  const std::string kIdent = "id: $Id$\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row and before the store, so no row runs with the settings of another.
    GitHome home(std::string(GitHome::kDefaultConfig) + std::string(c.gitconfig));
    for (const auto& [path, text] : c.home_files) WriteFile(home.path(), path, text);
    TempDir ws;
    TempDir base;
    if (!c.gitattributes.empty()) WriteFile(ws.path(), ".gitattributes", c.gitattributes);
    WriteFile(ws.path(), "a.txt", kMixed);
    WriteFile(ws.path(), "keyword.txt", kIdent);
    // The explicit length is needed because the text starts with a NUL, which would otherwise end
    // it at once. 6 covers the five bytes written out and the literal's own closing NUL.
    WriteFile(ws.path(), "data.dat", std::string("\x00\x01\r\n\xff", 6));
    // With core.symlinks=false git would check this out as a plain file holding the target's name,
    // which the final symlink check would catch.
    fs::create_symlink("a.txt", ws.path() / "link");
    auto store = Store::New(ws.path().string(), {WithBaseDir(base.path().string())});
    const base::Context ctx = base::Context::Background();
    Checkpoint p0 = store->Snapshot(ctx, kSession, 0, "user turn");
    ASSERT_TRUE(p0.has_snapshot) << store->Reason();

    WriteFile(ws.path(), "a.txt", "changed");
    WriteFile(ws.path(), "keyword.txt", "changed");
    fs::remove(ws.path() / "data.dat");
    fs::remove(ws.path() / "link");
    // Commits the edits and deletions, so the restore has to bring the old contents back from an
    // earlier commit than the head.
    ASSERT_TRUE(store->Snapshot(ctx, kSession, 2, "user turn").has_snapshot);

    auto restored = store->Restore(ctx, kSession, p0.turn_id);
    ASSERT_TRUE(restored.has_value()) << restored.error().What();
    EXPECT_EQ(testing::ReadFile(ws.path(), "a.txt"), kMixed);
    EXPECT_EQ(testing::ReadFile(ws.path(), "keyword.txt"), kIdent);
    EXPECT_EQ(testing::ReadFile(ws.path(), "data.dat"), std::string("\x00\x01\r\n\xff", 6));
    // symlink_status does not follow the link; following it would report on a.txt instead.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(ws.path() / "link")));
    EXPECT_FALSE(store->Disabled()) << store->Reason();
  }
}

TEST(SnapshotFidelityTest, FilesGitCannotTakeAreSkippedAndTheStoreStaysOn) {
  GitHome home;
  TempDir ws;
  TempDir base;
  WriteFile(ws.path(), "plain.txt", "p");
  // A nested repository without a commit: git refuses to add it.
  RunGit({"init", "-q", (ws.path() / "nested").string()});
  WriteFile(ws.path(), "nested/inner.txt", "i");
  auto store = Store::New(ws.path().string(), {WithBaseDir(base.path().string())});
  // Has to exist before the snapshot, whose log line about the skipped folder is checked below.
  LogCapture logs;
  Checkpoint point = store->Snapshot(base::Context::Background(), kSession, 0, "user turn");
  ASSERT_TRUE(point.has_snapshot) << store->Reason();
  EXPECT_FALSE(store->Disabled());
  // git add fails as a whole here, but its error line quotes the folder's name. Snapshot takes
  // that name as skipped and goes on to commit the rest.
  EXPECT_THAT(point.skipped, ElementsAre("nested/"));
  EXPECT_THAT(TreeOf(*store, point.commit), Contains("plain.txt"));
  EXPECT_TRUE(logs.Contains("nested/")) << logs.Text();
  auto index = ReadIndex(store->IndexPath(kSession));
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->size(), 1u);
  // The list is also kept in the index file, so it can still be read after the returned point is
  // gone.
  EXPECT_THAT(index->front().skipped, ElementsAre("nested/"));

  // The next turn snapshots as usual.
  WriteFile(ws.path(), "plain.txt", "p2");
  // The nested folder is still there and is refused again, which must not stop plain.txt from
  // being stored.
  EXPECT_TRUE(store->Snapshot(base::Context::Background(), kSession, 2, "user turn").has_snapshot);
  EXPECT_FALSE(store->Disabled());
}

// Permissions only hold for an unprivileged user: the scenario runs as one.
TEST(SnapshotFidelityTest, AnUnreadableFileIsSkippedAndTheStoreStaysOn) {
  GitHome home;
  TempDir ws;
  TempDir base;
  WriteFile(ws.path(), "plain.txt", "p");
  WriteFile(ws.path(), "secret.txt", "s");
  // Mode 0 takes read permission from the owner too, so git can list the file but not open it.
  chmod((ws.path() / "secret.txt").c_str(), 0);
  // Each return value names the check that failed: 1 for a store turned off, 2 for a point without
  // files, 3 for a wrong list of skipped paths.
  const int code = testing::RunUnprivileged({home.path(), ws.path(), base.path()}, [&] {
    auto store = Store::New(ws.path().string(), {WithBaseDir(base.path().string())});
    Checkpoint point = store->Snapshot(base::Context::Background(), kSession, 0, "user turn");
    if (store->Disabled()) return 1;
    if (!point.has_snapshot) return 2;
    if (point.skipped != std::vector<std::string>{"secret.txt"}) return 3;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(SnapshotFidelityTest, ATooLongSessionIdIsRefusedForThatSessionOnly) {
  GitHome home;
  TempDir ws;
  TempDir base;
  WriteFile(ws.path(), "a.txt", "a");
  auto store = Store::New(ws.path().string(), {WithBaseDir(base.path().string())});
  const base::Context ctx = base::Context::Background();
  const std::string long_id(300, 'x');
  LogCapture logs;
  // The length check comes before the lock and the repository setup, so nothing is created or
  // recorded for this id.
  Checkpoint refused = store->Snapshot(ctx, long_id, 0, "user turn");
  EXPECT_FALSE(refused.has_snapshot);
  EXPECT_FALSE(store->Disabled());
  EXPECT_TRUE(logs.Contains("session id too long (300 bytes, at most 128)")) << logs.Text();
  auto listed = store->List(ctx, long_id);
  // Listing reports the error too, so an id that is too long is not mistaken for a session without
  // points.
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().What(), HasSubstr("session id too long"));
  EXPECT_FALSE(store->ChangedSinceTurn(ctx, long_id).has_value());

  // Exactly 128 bytes is still accepted, as the limit is inclusive.
  EXPECT_TRUE(store->Snapshot(ctx, std::string(128, 'y'), 0, "user turn").has_snapshot);
  EXPECT_TRUE(store->Snapshot(ctx, kSession, 0, "user turn").has_snapshot);
}

// With the workspace being the home folder, the store and the per-user
// folder lie inside it: neither they nor the session database are ever
// taken into a point or rolled back.
TEST(SnapshotFidelityTest, TheProgramsOwnFilesInsideTheWorkspaceAreNeverSnapshotted) {
  TempDir ws;
  // Both variables must be set before Store::New, because the store's constructor looks up the
  // per-user folder that it keeps out of snapshots.
  ScopedEnv home("HOME", ws.path().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", (ws.path() / ".config").string());
  // Gives git its configuration, as HOME is the workspace, and is at the same time an ordinary
  // file that belongs in the point.
  WriteFile(ws.path(), ".gitconfig", GitHome::kDefaultConfig);
  WriteFile(ws.path(), "notes.txt", "n0");
  WriteFile(ws.path(), ".config/quorel/quorel.db", "db0");
  WriteFile(ws.path(), ".config/quorel/welcome.json", "{}");
  // Lies outside both the per-user folder and the store, so only its file name can keep it out.
  WriteFile(ws.path(), "elsewhere/quorel.db-wal", "wal0");
  const fs::path base = ws.path() / ".local" / "snapshots";
  auto store = Store::New(ws.path().string(), {WithBaseDir(base.string())});
  const base::Context ctx = base::Context::Background();
  Checkpoint p0 = store->Snapshot(ctx, kSession, 0, "user turn");
  ASSERT_TRUE(p0.has_snapshot) << store->Reason();
  // An exact list in git's order, so any file of the store, the per-user folder or the database
  // would make it fail.
  EXPECT_THAT(TreeOf(*store, p0.commit), ElementsAre(".gitconfig", "notes.txt"));

  WriteFile(ws.path(), "notes.txt", "n1");
  WriteFile(ws.path(), ".config/quorel/quorel.db", "db1");
  WriteFile(ws.path(), "elsewhere/quorel.db-wal", "wal1");
  WriteFile(ws.path(), "elsewhere/quorel.db-shm", "shm1");
  Checkpoint p1 = store->Snapshot(ctx, kSession, 2, "user turn");
  EXPECT_THAT(TreeOf(*store, p1.commit), Not(Contains(HasSubstr("quorel.db"))));

  auto restored = store->Restore(ctx, kSession, p0.turn_id);
  ASSERT_TRUE(restored.has_value()) << restored.error().What();
  EXPECT_EQ(testing::ReadFile(ws.path(), "notes.txt"), "n0");
  EXPECT_EQ(testing::ReadFile(ws.path(), ".config/quorel/quorel.db"), "db1");
  EXPECT_EQ(testing::ReadFile(ws.path(), "elsewhere/quorel.db-wal"), "wal1");
  // Created after p0 and yet not removed: the restore leaves database files alone both when they
  // changed and when they are new.
  EXPECT_EQ(testing::ReadFile(ws.path(), "elsewhere/quorel.db-shm"), "shm1");
  // The store's own folder is newer than the workspace's first files and lies inside it, and the
  // restore must not clear it away.
  EXPECT_TRUE(fs::exists(store->IndexPath(kSession)));
}

}  // namespace
}  // namespace quorel::checkpoint
