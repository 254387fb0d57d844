/*
 * Exercises a checkpoint store against a real git repository: a test fills a temporary workspace,
 * takes points with Snapshot, alters files, then calls Restore, Prune, Get or the change probes
 * and checks files, index, audit log and head commit. The fixture gives each test a fresh
 * workspace, base folder and store, and nearly all calls share one session id. Order matters: a
 * point has to be taken before the edits it is meant to undo. A second snapshot in between decides
 * which edits the restore meets as committed and which as never seen by git.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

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
using ::testing::ElementsAre;
using testing::GitHome;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Optional;
using testing::RunGit;
using testing::RunGitTrimmed;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

// Also the session's folder name under the base folder and part of the expected audit lines and
// error texts, which spell it out as a literal.
constexpr std::string_view kSession = "s1";

// Members are built from top to bottom and destroyed in reverse. store_ stays last because its
// initialiser reads ws_ and base_, and because its destructor then runs before theirs.
class RestoreTest : public ::testing::Test {
 protected:
  // The index becomes part of the turn id ("ck-0-" and a nanosecond count), so two points with the
  // same index still get ids of their own. A snapshot that could not store files also returns
  // normally, hence the checks of has_snapshot.
  Checkpoint Snap(int64_t idx) { return store_->Snapshot(ctx_, kSession, idx, "user turn"); }
  std::optional<std::string> Read(std::string_view relative) {
    return testing::ReadFile(ws_.path(), relative);
  }
  // Looks at the entry itself without following links, so a symbolic link counts as present even
  // when its target is gone.
  bool Has(std::string_view relative) {
    return fs::exists(fs::symlink_status(ws_.path() / std::string(relative)));
  }
  // Lets git work on the session's repository directly, whatever the current folder is.
  std::string Repo() { return "--git-dir=" + store_->RepoPath(kSession).string(); }
  // A log that cannot be read counts as empty, so a test can compare with "" to show that nothing
  // was audited.
  std::string AuditText() { return testing::ReadFile(base_.path(), "audit.jsonl").value_or(""); }

  GitHome home_;
  TempDir ws_;
  TempDir base_;
  base::Context ctx_ = base::Context::Background();
  // The base folder lies outside the workspace, so the store's own files never turn up among the
  // workspace's changes.
  std::unique_ptr<Store> store_ =
      Store::New(ws_.path().string(), {WithBaseDir(base_.path().string())});
};

TEST_F(RestoreTest, PutsTheWorkspaceBackToThePoint) {
  WriteFile(ws_.path(), ".gitignore", "*.log\n");
  WriteFile(ws_.path(), "keep.txt", "k0");
  WriteFile(ws_.path(), "mod.txt", "m0");
  WriteFile(ws_.path(), "del.txt", "d0");
  WriteFile(ws_.path(), "with space.txt", "s0");
  // Git quotes tabs and non-ASCII bytes in its plain listings. These two names come through
  // unharmed only if paths are read from NUL-separated output.
  WriteFile(ws_.path(), "tab\tname.txt", "t0");
  WriteFile(ws_.path(), "Привет.txt", "п0");
  WriteFile(ws_.path(), "sub/deep.txt", "deep0");
  Checkpoint p0 = Snap(0);
  ASSERT_TRUE(p0.has_snapshot) << store_->Reason();

  // Changes a later snapshot staged...
  WriteFile(ws_.path(), "mod.txt", "m1");
  fs::remove(ws_.path() / "del.txt");
  fs::remove(ws_.path() / "Привет.txt");
  WriteFile(ws_.path(), "staged.txt", "staged");
  WriteFile(ws_.path(), "staged dir/файл.txt", "staged");
  // This commit moves the head past p0, so the restore has committed changes to undo as well as
  // loose ones.
  Checkpoint p1 = Snap(2);
  ASSERT_TRUE(p1.has_snapshot);
  // ...and changes no snapshot saw.
  WriteFile(ws_.path(), "untracked.txt", "u");
  WriteFile(ws_.path(), "новый файл.txt", "u");
  WriteFile(ws_.path(), "new dir/inner\tfile.txt", "u");
  WriteFile(ws_.path(), "keep.log", "ignored");
  WriteFile(ws_.path(), ".quorel/state.json", "{}");
  // Both commits hold "deep0" here, so comparing p0 with p1 would not reveal this edit; the
  // workspace itself has to be compared. The same goes for the file removed next.
  WriteFile(ws_.path(), "sub/deep.txt", "deep2");
  fs::remove(ws_.path() / "with space.txt");

  auto restored = store_->Restore(ctx_, kSession, p0.turn_id);
  ASSERT_TRUE(restored) << restored.error().What();
  EXPECT_EQ(*restored, p0);

  EXPECT_THAT(Read("keep.txt"), Optional(std::string("k0")));
  EXPECT_THAT(Read("mod.txt"), Optional(std::string("m0")));
  EXPECT_THAT(Read("del.txt"), Optional(std::string("d0")));
  EXPECT_THAT(Read("Привет.txt"), Optional(std::string("п0")));
  EXPECT_THAT(Read("with space.txt"), Optional(std::string("s0")));
  EXPECT_THAT(Read("tab\tname.txt"), Optional(std::string("t0")));
  EXPECT_THAT(Read("sub/deep.txt"), Optional(std::string("deep0")));
  for (const char* gone : {"staged.txt", "staged dir/файл.txt", "untracked.txt", "новый файл.txt",
                           "new dir/inner\tfile.txt"}) {
    EXPECT_FALSE(Has(gone)) << gone;
  }
  // Ignored files and the state folder stay; emptied folders stay too.
  EXPECT_THAT(Read("keep.log"), Optional(std::string("ignored")));
  EXPECT_THAT(Read(".quorel/state.json"), Optional(std::string("{}")));
  EXPECT_TRUE(fs::is_directory(ws_.path() / "new dir"));

  // The head has to go back along with the files, or the next status would report the restored
  // state as a change.
  EXPECT_EQ(RunGitTrimmed({Repo(), "rev-parse", "HEAD"}), p0.commit);
  // MatchesRegex must match the whole text, so this also proves that exactly one line was written.
  // The time may end in Z or in an offset such as +03:00.
  EXPECT_THAT(
      AuditText(),
      MatchesRegex("\\{\"commit\":\"" + p0.commit +
                   "\",\"event\":\"restore\",\"session_id\":\"s1\",\"ts\":\"[0-9]{4}-[0-9]{2}-"
                   "[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\","
                   "\"turn_id\":\"" +
                   p0.turn_id + "\"\\}\n"));

  // The next snapshot compares against the restored state.
  Checkpoint again = Snap(0);
  // On a clean status Snapshot makes no commit and records the head, so an equal commit means that
  // workspace, index and head agree.
  EXPECT_EQ(again.commit, p0.commit);
}

TEST_F(RestoreTest, IndexOnlyPointChangesNoFileButIsAudited) {
  // More changed files than a snapshot takes: the point has no files.
  store_ = Store::New(ws_.path().string(), {WithBaseDir(base_.path().string()),
                                            [](StoreOptions& o) { o.max_files = 1; }});
  WriteFile(ws_.path(), "a.txt", "a");
  WriteFile(ws_.path(), "b.txt", "b");
  // Two untracked files exceed the limit of 1, so Snapshot stops after the status and records a
  // point with a turn id but an empty commit.
  Checkpoint index_only = Snap(0);
  ASSERT_FALSE(index_only.has_snapshot);
  WriteFile(ws_.path(), "later.txt", "x");

  // Without a commit there is no file state to go back to: the call succeeds, leaves later.txt
  // alone and still writes its audit line.
  auto restored = store_->Restore(ctx_, kSession, index_only.turn_id);
  ASSERT_TRUE(restored) << restored.error().What();
  EXPECT_THAT(Read("later.txt"), Optional(std::string("x")));
  EXPECT_THAT(AuditText(), HasSubstr("{\"commit\":\"\",\"event\":\"restore\""));
}

TEST_F(RestoreTest, PointOfAWorkspaceEmptyAtTheStartRemovesWhatTheTurnCreated) {
  // The status finds nothing and the repository has no commit yet, so Snapshot ends in a commit
  // with --allow-empty. That commit of the empty tree is what the restore compares against.
  Checkpoint empty = Snap(0);
  ASSERT_TRUE(empty.has_snapshot) << store_->Reason();
  WriteFile(ws_.path(), "made by the turn.txt", "new");
  WriteFile(ws_.path(), "dir/nested.txt", "new");
  ASSERT_TRUE(Snap(2).has_snapshot);
  // Taken by no snapshot, unlike the two files above, so the removal has to cover untracked files
  // too.
  WriteFile(ws_.path(), "after.txt", "untracked");

  auto restored = store_->Restore(ctx_, kSession, empty.turn_id);
  ASSERT_TRUE(restored) << restored.error().What();
  EXPECT_FALSE(Has("made by the turn.txt"));
  EXPECT_FALSE(Has("dir/nested.txt"));
  EXPECT_FALSE(Has("after.txt"));
  // Later probes compare against the empty state.
  auto changed = store_->ChangedSinceTurn(ctx_, kSession);
  ASSERT_TRUE(changed) << changed.error().What();
  EXPECT_EQ(*changed, 0);
}

TEST_F(RestoreTest, DetachedHeadGetsMasterMovedToThePoint) {
  WriteFile(ws_.path(), "a.txt", "0");
  Checkpoint p0 = Snap(0);
  WriteFile(ws_.path(), "a.txt", "1");
  Checkpoint p1 = Snap(2);
  // With --no-deref the hash replaces the branch reference inside HEAD itself. The branch still
  // names p1, so the last check shows whether the restore moved it as well.
  RunGit({Repo(), "update-ref", "--no-deref", "HEAD", p1.commit});

  ASSERT_TRUE(store_->Restore(ctx_, kSession, p0.turn_id));
  EXPECT_THAT(Read("a.txt"), Optional(std::string("0")));
  EXPECT_EQ(RunGitTrimmed({Repo(), "rev-parse", "refs/heads/master"}), p0.commit);
}

TEST_F(RestoreTest, NeverWritesOrRemovesThroughASymlinkedFolder) {
  TempDir outside;
  // The names match those inside the workspace but the text differs, so a write or removal that
  // followed a link would show up here.
  WriteFile(outside.path(), "a.txt", "outside a");
  WriteFile(outside.path(), "new.txt", "outside new");
  WriteFile(ws_.path(), "tracked/a.txt", "inside a");
  Checkpoint p0 = Snap(0);
  // A folder created after the point, staged, then swapped for a link out.
  WriteFile(ws_.path(), "made/new.txt", "inside new");
  // Now committed, made/new.txt is among the files to remove on the way back to p0, although its
  // path is about to lead through a link.
  ASSERT_TRUE(Snap(2).has_snapshot);
  fs::remove_all(ws_.path() / "made");
  fs::create_directory_symlink(outside.path(), ws_.path() / "made");
  // A folder of the point swapped for the same link.
  fs::remove_all(ws_.path() / "tracked");
  fs::create_directory_symlink(outside.path(), ws_.path() / "tracked");

  LogCapture log;
  auto restored = store_->Restore(ctx_, kSession, p0.turn_id);
  ASSERT_TRUE(restored) << restored.error().What();
  EXPECT_THAT(testing::ReadFile(outside.path(), "a.txt"), Optional(std::string("outside a")));
  EXPECT_THAT(testing::ReadFile(outside.path(), "new.txt"), Optional(std::string("outside new")));
  // A file whose parent folder is a link is skipped and logged, and the restore as a whole still
  // succeeds.
  EXPECT_TRUE(log.Contains("[checkpoint] remove made/new.txt: left alone: made is a symbolic link"))
      << log.Text();
  // The point's folder is real again and holds the point's file.
  EXPECT_FALSE(fs::is_symlink(ws_.path() / "tracked"));
  EXPECT_THAT(Read("tracked/a.txt"), Optional(std::string("inside a")));
  // The link made after the point is itself removed, not what it points to.
  EXPECT_FALSE(Has("made"));
}

TEST_F(RestoreTest, PointOfAnEmptiedWorkspaceRemovesEverythingNewer) {
  WriteFile(ws_.path(), "a.txt", "a");
  ASSERT_TRUE(Snap(0).has_snapshot);
  fs::remove(ws_.path() / "a.txt");
  Checkpoint emptied = Snap(2);
  ASSERT_TRUE(emptied.has_snapshot);
  // The deletion is staged as one changed path, so this is an ordinary commit that happens to have
  // an empty tree, not the --allow-empty case.
  EXPECT_EQ(emptied.files, 1);
  WriteFile(ws_.path(), "b.txt", "b");

  auto restored = store_->Restore(ctx_, kSession, emptied.turn_id);
  ASSERT_TRUE(restored) << restored.error().What();
  EXPECT_FALSE(Has("a.txt"));
  EXPECT_FALSE(Has("b.txt"));
}

TEST_F(RestoreTest, GetFindsTheFirstMatchingPoint) {
  WriteFile(ws_.path(), "a.txt", "a");
  Checkpoint p0 = Snap(0);
  // Same turn id, different message index: the copy with 7 is appended after the line with 0, so
  // getting 0 back shows that the earlier line wins.
  Checkpoint dup = p0;
  dup.message_idx = 7;
  ASSERT_TRUE(AppendIndex(store_->IndexPath(kSession), dup));

  auto got = store_->Get(ctx_, kSession, p0.turn_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message_idx, 0);

  auto missing = store_->Restore(ctx_, kSession, "ck-9-9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
  EXPECT_EQ(missing.error().What(), "checkpoint ck-9-9 not found for session s1");
  // A lookup that fails leaves no audit record.
  EXPECT_EQ(AuditText(), "");

  // A commit that is not a hash never reaches git's command line.
  Checkpoint forged = p0;
  forged.turn_id = "ck-forged";
  forged.commit = "--orphan";
  ASSERT_TRUE(AppendIndex(store_->IndexPath(kSession), forged));
  auto refused = store_->Restore(ctx_, kSession, "ck-forged");
  ASSERT_FALSE(refused);
  // This id is found in the index, so the error comes from the restore step and not from the
  // lookup.
  EXPECT_THAT(refused.error().What(), StartsWith("workspace restore: "));
}

TEST_F(RestoreTest, PruneDropsThePointsFromTheMessageOn) {
  WriteFile(ws_.path(), "a.txt", "a");
  Checkpoint p0 = Snap(0);
  // The workspace does not change between the three snapshots, so the points share one commit and
  // differ in turn id, message index and time.
  Checkpoint p2 = Snap(2);
  Checkpoint p4 = Snap(4);
  const fs::path index = store_->IndexPath(kSession);
  // Replacing the index with a newly written file would give the path another inode, so an
  // unchanged number shows that the old file was kept.
  auto inode = [&] {
    struct stat st {};
    stat(index.c_str(), &st);
    return st.st_ino;
  };

  const auto before = inode();
  // The highest message index is 4, so a limit of 5 drops nothing.
  ASSERT_TRUE(store_->Prune(ctx_, kSession, 5));
  EXPECT_EQ(inode(), before) << "nothing dropped, nothing written";

  struct Case {
    int64_t keep_before;
    std::vector<Checkpoint> want;
  };
  // The rows run on the same index one after another, so the limits must fall. 3 drops p4; 2 drops
  // p2, since a point at the limit goes too; 1 changes nothing; 0 drops p0.
  const Case kCases[] = {{3, {p0, p2}}, {2, {p0}}, {1, {p0}}, {0, {}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keep_before);
    ASSERT_TRUE(store_->Prune(ctx_, kSession, c.keep_before));
    EXPECT_THAT(*store_->List(ctx_, kSession), ::testing::ContainerEq(c.want));
  }
  // Dropping the last point leaves an empty index file in place instead of deleting it.
  EXPECT_TRUE(fs::exists(index));
  EXPECT_EQ(fs::file_size(index), 0u);
  // Commits of dropped points stay in the repository.
  EXPECT_EQ(RunGitTrimmed({Repo(), "cat-file", "-t", p4.commit}), "commit");
  // A session without any points has nothing to drop, which counts as success.
  EXPECT_TRUE(store_->Prune(ctx_, "never", 0));
}

TEST_F(RestoreTest, ProbesTellWhatChangedSinceTheLatestSnapshot) {
  auto no_repo = store_->ChangedSinceTurn(ctx_, kSession);
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error().What(), "probe: no snapshot repo");
  // A probe only looks: it must not create the session's folder, which is left to Snapshot.
  EXPECT_FALSE(fs::exists(base_.path() / "s1"));
  // An empty session id is turned down before any repository is looked for, hence the different
  // message.
  EXPECT_EQ(store_->ChangedFilesSinceTurn(ctx_, "").error().What(), "probe: no workspace");

  // An empty workspace is a baseline of its own.
  ASSERT_TRUE(Snap(0).has_snapshot);
  EXPECT_EQ(*store_->ChangedSinceTurn(ctx_, kSession), 0);
  // A repository whose branch is gone has none.
  RunGit({Repo(), "update-ref", "-d", "HEAD"});
  EXPECT_EQ(store_->ChangedSinceTurn(ctx_, kSession).error().What(), "probe: no baseline HEAD");

  WriteFile(ws_.path(), "a.txt", "a");
  WriteFile(ws_.path(), "b.txt", "b");
  WriteFile(ws_.path(), "c.txt", "c");
  // Makes a first commit on the missing branch, which gives the probes a baseline again.
  ASSERT_TRUE(Snap(1).has_snapshot);
  EXPECT_EQ(*store_->ChangedSinceTurn(ctx_, kSession), 0);
  EXPECT_THAT(*store_->ChangedFilesSinceTurn(ctx_, kSession), IsEmpty());

  WriteFile(ws_.path(), "a.txt", "changed");
  fs::remove(ws_.path() / "b.txt");
  WriteFile(ws_.path(), "new dir/файл с\tтабом и пробелом.txt", "n");
  WriteFile(ws_.path(), "new dir/second.txt", "n");
  WriteFile(ws_.path(), "back\\slash.txt", "n");
  WriteFile(ws_.path(), "x.log", "n");
  WriteFile(ws_.path(), ".gitignore", "*.log\n");
  // Six paths: a.txt edited, b.txt deleted, two files in the new folder counted one by one,
  // back\slash.txt and .gitignore. x.log is ignored although it was written before the rule, and
  // c.txt is unchanged.
  EXPECT_EQ(*store_->ChangedSinceTurn(ctx_, kSession), 6);
  EXPECT_THAT(*store_->ChangedFilesSinceTurn(ctx_, kSession),
              UnorderedElementsAre("a.txt", "b.txt", ".gitignore", "back\\slash.txt",
                                   "new dir/файл с\tтабом и пробелом.txt", "new dir/second.txt"));

  // HEAD still exists, so Snapshot does not set up a new repository, but git no longer accepts the
  // folder. The status run fails and the store turns itself off, and the probe then repeats the
  // stored reason.
  WriteFile(store_->RepoPath(kSession), "HEAD", "garbage\n");
  Snap(3);
  ASSERT_TRUE(store_->Disabled());
  EXPECT_THAT(store_->ChangedSinceTurn(ctx_, kSession).error().What(),
              StartsWith("probe: store disabled: git status: "));
}

// A folder now stands where the point had a file: putting the file back
// would delete the folder's ignored files, so the restore refuses and names
// them, leaving the workspace as it was.
TEST_F(RestoreTest, IgnoredFilesInAFolderThatReplacedAFileAreKept) {
  WriteFile(ws_.path(), ".gitignore", "*.log\n");
  WriteFile(ws_.path(), "foo", "one");
  Checkpoint p0 = Snap(0);
  fs::remove(ws_.path() / "foo");
  WriteFile(ws_.path(), "foo/tracked.txt", "t");
  // Ignored, so it is in neither commit, and deleting the folder would lose its only copy.
  WriteFile(ws_.path(), "foo/keep.log", "precious");
  ASSERT_TRUE(Snap(2).has_snapshot);

  auto restored = store_->Restore(ctx_, kSession, p0.turn_id);
  ASSERT_FALSE(restored.has_value());
  EXPECT_THAT(restored.error().What(), HasSubstr("foo/keep.log"));
  EXPECT_EQ(Read("foo/keep.log"), "precious");
  // The tracked file could have been removed without loss; finding it untouched shows that the
  // refusal comes before any change.
  EXPECT_EQ(Read("foo/tracked.txt"), "t");

  // Without ignored files in the way the same restore goes through.
  fs::remove(ws_.path() / "foo/keep.log");
  // The earlier refusal did not turn the store off or use up the point.
  auto again = store_->Restore(ctx_, kSession, p0.turn_id);
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(Read("foo"), "one");
}

TEST_F(RestoreTest, FilesTheRestoreRemovedNoLongerCountAsChanged) {
  WriteFile(ws_.path(), "a.txt", "a");
  Checkpoint p0 = Snap(0);
  WriteFile(ws_.path(), "new.txt", "n");
  WriteFile(ws_.path(), "a.txt", "a2");
  ASSERT_TRUE(Snap(2).has_snapshot);
  ASSERT_TRUE(store_->Restore(ctx_, kSession, p0.turn_id).has_value());
  EXPECT_FALSE(Has("new.txt"));
  // An entry for new.txt left in git's index would now be reported as a deletion, so an empty list
  // shows that the index went back with the files.
  auto changed = store_->ChangedFilesSinceTurn(ctx_, kSession);
  ASSERT_TRUE(changed.has_value()) << changed.error().What();
  EXPECT_THAT(*changed, IsEmpty());
}

// Permissions only hold for an unprivileged user: the scenario runs as one.
TEST_F(RestoreTest, AFileThatCannotBeRemovedIsReportedInTheResult) {
  WriteFile(ws_.path(), "a.txt", "a");
  Checkpoint p0 = Snap(0);
  WriteFile(ws_.path(), "locked/new.txt", "n");
  ASSERT_TRUE(Snap(2).has_snapshot);
  // Removing a file needs write permission on its folder, not on the file, so 0555 on the folder
  // is what blocks the removal.
  chmod((ws_.path() / "locked").c_str(), 0555);
  // The lambda reports through its return value: 1 when the restore failed, 2 when the list of
  // leftovers is wrong, 0 when all is as expected.
  const int code = testing::RunUnprivileged({home_.path(), ws_.path(), base_.path()}, [&] {
    auto store = Store::New(ws_.path().string(), {WithBaseDir(base_.path().string())});
    auto restored = store->Restore(base::Context::Background(), kSession, p0.turn_id);
    if (!restored) return 1;
    // A file that stays behind does not fail the restore; it is listed by its path relative to the
    // workspace.
    if (restored->not_removed != std::vector<std::string>{"locked/new.txt"}) return 2;
    return 0;
  });
  // Gives the folder its write permission back so that its contents can be deleted again.
  chmod((ws_.path() / "locked").c_str(), 0755);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quorel::checkpoint
