/*
 * Runs the checkpoint store against a real git in temporary folders and checks what it leaves
 * behind. A typical test writes workspace files, takes a snapshot, then compares the returned
 * point with the session's index and with what git says about the session's repository. The main
 * fixture shares one workspace, one base folder and one replaceable store; the fixtures built on
 * it add a stalling git or group the asynchronous calls. HOME and PATH belong to the whole
 * process, so they are switched by scoped objects whose lifetime has to cover the store calls that
 * depend on them. Environment filtering and session names are checked as plain functions, without
 * a repository.
 */
#include "internal/checkpoint/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/checkpoint/index_file.h"
#include "internal/checkpoint/session_id.h"
#include "internal/checkpoint/testing/git_sandbox.h"

namespace quorel::checkpoint {
namespace {

namespace fs = std::filesystem;
using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::ElementsAre;
using testing::GitHome;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunGit;
using testing::RunGitTrimmed;
using testing::ScopedEnv;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

constexpr std::string_view kSession = "s1";

// A workspace, a base folder outside it and a store over both.
class SnapshotTest : public ::testing::Test {
 protected:
  // The base folder goes in first and a test's own options follow. Every store made here works on
  // the same two folders, so a test can replace store_ halfway and carry on with the sessions
  // already on disk.
  std::unique_ptr<Store> NewStore(std::initializer_list<Option> extra = {}) {
    std::vector<Option> options = {WithBaseDir(base_.path().string())};
    options.insert(options.end(), extra.begin(), extra.end());
    return Store::New(ws_.path().string(), options);
  }
  // The reason is fixed, and the commit subject expected below ends with it. idx comes back inside
  // the turn id: 3 gives an id starting with "ck-3-".
  Checkpoint Snap(int64_t idx, std::string_view session = kSession) {
    return store_->Snapshot(ctx_, session, idx, "user turn");
  }
  // An unreadable index fails the test but yields an empty list, so the caller's own checks still
  // run. The error is asked for only when the expectation fails, because gtest evaluates the
  // streamed part on failure alone.
  std::vector<Checkpoint> Index(std::string_view session = kSession) {
    auto points = ReadIndex(store_->IndexPath(session));
    EXPECT_TRUE(points) << points.error().What();
    return points ? *points : std::vector<Checkpoint>{};
  }
  // The raw lines show which JSON fields were written or left out, which the parsed points cannot
  // tell. A missing index reads as empty text.
  std::string IndexText(std::string_view session = kSession) {
    return testing::ReadFile(store_->SessionDir(session), "index.jsonl").value_or("");
  }
  // This is a global git option, so it has to stand before the subcommand in the argument list. It
  // makes the query independent of the current folder.
  std::string Repo(std::string_view session = kSession) {
    return "--git-dir=" + store_->RepoPath(session).string();
  }
  // With -z git prints names unquoted and ends each with a NUL, the last one included, so tabs and
  // Cyrillic letters come back byte for byte. For "a\0b\0" the loop takes "a" at 0, "b" at 2 and
  // stops at 4, the size.
  std::vector<std::string> TreeOf(const std::string& commit, std::string_view session = kSession) {
    std::string out = RunGit({Repo(session), "ls-tree", "-r", "-z", "--name-only", commit});
    std::vector<std::string> names;
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('\0', start);
      names.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }

  // Members are built in the order written. The private HOME has to come first so that it is in
  // force by the time the store is made, and it is given back last.
  GitHome home_;
  TempDir ws_;
  TempDir base_;
  base::Context ctx_ = base::Context::Background();
  // Has to stay below ws_ and base_, whose paths NewStore reads. Being last it is also destroyed
  // first, while its folders still exist.
  std::unique_ptr<Store> store_ = NewStore();
};

// A store that cannot work is still returned as an object, disabled and with a reason, so callers
// need no null check. The rest of the test settles which base folder wins: the option when it
// holds text, otherwise a folder inside the workspace.
TEST(StoreNewTest, SettlesFoldersAndReason) {
  GitHome home;
  TempDir ws;
  auto empty = Store::New("");
  EXPECT_TRUE(empty->Disabled());
  EXPECT_EQ(empty->Reason(), "no workspace");
  EXPECT_TRUE(empty->base_dir().empty());
  // A disabled store still accepts the call and answers with a point that has no commit.
  EXPECT_EQ(empty->Snapshot(base::Context::Background(), "s", 0, "user turn").commit, "");

  auto plain = Store::New(ws.path().string());
  EXPECT_FALSE(plain->Disabled());
  EXPECT_EQ(plain->Reason(), "");
  EXPECT_EQ(plain->base_dir(), ws.path() / ".quorel" / "checkpoints");

  // White space around the option is trimmed, and the blank option further down trims to nothing
  // and so counts as not given.
  auto moved =
      Store::New(ws.path().string(), {WithBaseDir("  " + (ws / "elsewhere").string() + "\n")});
  EXPECT_EQ(moved->base_dir(), ws.path() / "elsewhere");
  auto blank = Store::New(ws.path().string(), {WithBaseDir("   ")});
  EXPECT_EQ(blank->base_dir(), ws.path() / ".quorel" / "checkpoints");

  // GitHome points XDG_CONFIG_HOME at .config below its HOME, so the expected path is the same
  // whichever of the two variables is read.
  EXPECT_EQ(DefaultBaseDir(), home.path() / ".config" / "quorel" / "machine" / "checkpoints");

  // Comes last because no store made after this line can find git. The store is already disabled
  // when New returns, before any snapshot is tried.
  ScopedEnv path("PATH", "/nonexistent");
  auto no_git = Store::New(ws.path().string());
  EXPECT_TRUE(no_git->Disabled());
  EXPECT_EQ(no_git->Reason(), "git not on PATH");
}

// The names hold a space, a tab and non-ASCII letters because git quotes some of these in its
// default output. A store that read the quoted form would miss files or count them wrongly.
TEST_F(SnapshotTest, FirstSnapshotCommitsTheWorkspaceWithExactNames) {
  WriteFile(ws_.path(), "plain.txt", "one\n");
  WriteFile(ws_.path(), "with space.txt", "two\n");
  WriteFile(ws_.path(), "tab\there.txt", "three\n");
  WriteFile(ws_.path(), "папка/Привет мир.md", "четыре\n");
  WriteFile(ws_.path(), ".quorel/state.json", "{}");
  WriteFile(ws_.path(), ".git/config", "[core]\n");

  Checkpoint point = Snap(0);
  ASSERT_TRUE(point.has_snapshot) << store_->Reason();
  // Six files were written, but those below .quorel and .git are excluded, which leaves four.
  EXPECT_EQ(point.files, 4);
  EXPECT_EQ(point.session_id, kSession);
  EXPECT_EQ(point.reason, "user turn");
  EXPECT_THAT(point.turn_id, StartsWith("ck-0-"));
  EXPECT_EQ(point.commit, RunGitTrimmed({Repo(), "rev-parse", "HEAD"}));
  EXPECT_THAT(TreeOf(point.commit), UnorderedElementsAre("plain.txt", "with space.txt",
                                                         "tab\there.txt", "папка/Привет мир.md"));
  EXPECT_THAT(Index(), ElementsAre(point));
  // The identity is the store's own, not one from the user's settings. The subject is built from a
  // fixed tag, the session and the reason.
  EXPECT_EQ(RunGitTrimmed({Repo(), "log", "-1", "--format=%an <%ae> %s"}),
            "quorel <snapshots@quorel.localhost> [quorel] s1 user turn");
  // A leading slash ties the two folders to the top of the workspace, while the database names
  // carry none and so match at any depth.
  EXPECT_EQ(testing::ReadFile(store_->RepoPath(kSession), "info/exclude"),
            "/.quorel/\n/.git/\nquorel.db\nquorel.db-wal\nquorel.db-shm\nquorel.db-journal\n");
  // git ranks info/attributes above the .gitattributes files in a workspace. With these settings
  // file content is stored without conversion of line endings or encoding, whatever the workspace
  // asks for.
  EXPECT_EQ(testing::ReadFile(store_->RepoPath(kSession), "info/attributes"),
            "* -text -eol -filter -ident -working-tree-encoding\n");
  // The suffix keeps git from taking these files for hooks, since it looks for the exact hook
  // name.
  for (const char* marker : {"hooks/pre-commit.absent", "hooks/commit-msg.absent"}) {
    EXPECT_THAT(testing::ReadFile(store_->RepoPath(kSession), marker).value_or(""),
                StartsWith("снапшот-хранилище quorel"));
  }
  EXPECT_EQ(store_->RepoPath(kSession), base_.path() / "s1" / "snap.git");
}

// When nothing changed the store reuses the last commit instead of adding an empty one. The point
// is still a full one: it has a turn id and an index line of its own, and restoring from it is
// possible because has_snapshot stays true.
TEST_F(SnapshotTest, UnchangedWorkspaceGivesThePreviousCommit) {
  WriteFile(ws_.path(), "a.txt", "a");
  Checkpoint first = Snap(0);
  Checkpoint second = Snap(2);
  ASSERT_TRUE(first.has_snapshot);
  EXPECT_EQ(second.commit, first.commit);
  EXPECT_TRUE(second.has_snapshot);
  EXPECT_EQ(second.files, 0);
  EXPECT_NE(second.turn_id, first.turn_id);
  EXPECT_THAT(Index(), ElementsAre(first, second));
  std::string text = IndexText();
  // Everything after the first newline is the second point's line. Its count is 0, and a zero
  // count is left out of the JSON rather than written as 0.
  std::string second_line = text.substr(text.find('\n') + 1);
  EXPECT_THAT(second_line, Not(HasSubstr("files_changed")));

  WriteFile(ws_.path(), "a.txt", "changed");
  Checkpoint third = Snap(4);
  EXPECT_NE(third.commit, first.commit);
  EXPECT_EQ(third.files, 1);
}

// Reading the head from a loose ref file alone would pass the simple cases. This test moves the
// head to each of the places git may keep it: a branch file, packed-refs and HEAD itself.
TEST_F(SnapshotTest, NewRepositoryHasItsSettingsAndTheHeadIsReadWhereverGitKeepsIt) {
  WriteFile(ws_.path(), "a.txt", "a");
  Checkpoint first = Snap(0);
  ASSERT_TRUE(first.has_snapshot) << store_->Reason();
  const struct {
    const char* key;
    const char* value;
  } kSettings[] = {
      {"core.autocrlf", "false"},  {"core.filemode", "false"},
      {"commit.gpgsign", "false"}, {"advice.addEmbeddedRepo", "false"},
      {"user.name", "quorel"},     {"user.email", "snapshots@quorel.localhost"},
      {"core.bare", "true"},
  };
  for (const auto& setting : kSettings) {
    SCOPED_TRACE(setting.key);
    EXPECT_EQ(RunGitTrimmed({Repo(), "config", "--get", setting.key}), setting.value);
  }
  // Refs packed (as git's own housekeeping does): the head is still the commit.
  RunGit({Repo(), "pack-refs", "--all", "--prune"});
  // Guards the premise of the next step: with the loose file gone, the branch can be resolved only
  // through packed-refs.
  ASSERT_FALSE(fs::exists(store_->RepoPath(kSession) / "refs" / "heads" / "master"));
  // The workspace is the same as at the first snapshot, so the head has to resolve to that commit
  // again. A head that was not found would show up here as a different or empty commit.
  Checkpoint unchanged = Snap(2);
  EXPECT_EQ(unchanged.commit, first.commit);
  WriteFile(ws_.path(), "a.txt", "b");
  Checkpoint changed = Snap(4);
  EXPECT_EQ(changed.commit, RunGitTrimmed({Repo(), "rev-parse", "HEAD"}));
  EXPECT_NE(changed.commit, first.commit);
  // A detached head names its commit itself.
  RunGit({Repo(), "update-ref", "--no-deref", "HEAD", first.commit});
  // HEAD now names the first commit, which holds "a", while the workspace holds "b". Whatever
  // commit the snapshot reports has to be the one HEAD resolves to afterwards.
  Checkpoint detached = Snap(6);
  EXPECT_EQ(detached.commit, RunGitTrimmed({Repo(), "rev-parse", "HEAD"}));
}

// A first snapshot needs a commit even with no files, as there is no earlier one to point at. The
// file count of 0 therefore does not mean that the snapshot is missing.
TEST_F(SnapshotTest, EmptyWorkspaceRecordsACommitOfTheEmptyTree) {
  Checkpoint point = Snap(0);
  EXPECT_TRUE(point.has_snapshot) << store_->Reason();
  EXPECT_EQ(point.files, 0);
  EXPECT_FALSE(store_->Disabled());
  EXPECT_THAT(Index(), ElementsAre(point));
  EXPECT_THAT(IndexText(), HasSubstr("\"has_snapshot\":true"));
  // git's well-known hash of the empty tree.
  EXPECT_EQ(RunGitTrimmed({Repo(), "rev-parse", point.commit + "^{tree}"}),
            "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  // The next snapshot of the still empty workspace stands on the same commit.
  EXPECT_EQ(Snap(2).commit, point.commit);
}

// SanitizeSessionId maps an empty id to "default", so the store has to turn the empty id away
// before a folder name is made from it. The caller still gets a numbered point, without files.
TEST_F(SnapshotTest, EmptySessionIdLeavesNothingOnDisk) {
  WriteFile(ws_.path(), "a.txt", "a");
  Checkpoint point = Snap(3, "");
  EXPECT_THAT(point.turn_id, StartsWith("ck-3-"));
  EXPECT_FALSE(point.has_snapshot);
  EXPECT_TRUE(fs::is_empty(base_.path()));
}

// An existing session folder inside the workspace is enough, even empty, for the store to keep
// using it. Sessions without one go to the base folder, so a session's history is not split over
// both places.
TEST_F(SnapshotTest, LegacyFolderKeepsServingItsSession) {
  fs::create_directories(ws_.path() / ".quorel" / "checkpoints" / "old");
  WriteFile(ws_.path(), "a.txt", "a");
  ASSERT_TRUE(Snap(0, "old").has_snapshot);
  ASSERT_TRUE(Snap(0, "new").has_snapshot);
  EXPECT_TRUE(fs::exists(ws_.path() / ".quorel" / "checkpoints" / "old" / "snap.git" / "HEAD"));
  EXPECT_TRUE(fs::exists(base_.path() / "new" / "snap.git" / "HEAD"));
  EXPECT_FALSE(fs::exists(base_.path() / "old"));
}

// git refuses to write its index while index.lock exists. Here no process holds the lock, so the
// store has to delete it and repeat the failed step within the same call, without disabling
// itself.
TEST_F(SnapshotTest, LeftoverIndexLockIsRemovedAndTheStepRetried) {
  WriteFile(ws_.path(), "a.txt", "a");
  ASSERT_TRUE(Snap(0).has_snapshot);
  WriteFile(store_->RepoPath(kSession), "index.lock", "");
  WriteFile(ws_.path(), "a.txt", "b");

  LogCapture log;
  Checkpoint point = Snap(2);
  EXPECT_TRUE(point.has_snapshot) << store_->Reason();
  EXPECT_EQ(point.files, 1);
  EXPECT_FALSE(store_->Disabled());
  EXPECT_TRUE(log.Contains("[checkpoint] git add -A: снял осиротевшую блокировку индекса"))
      << log.Text();
  EXPECT_FALSE(fs::exists(store_->RepoPath(kSession) / "index.lock"));
}

// With an unreadable HEAD git does not accept the folder as a repository and exits with 128 at the
// first step, the status. Such a failure turns off the whole store and writes no index line,
// unlike a timeout, which does write one and leaves the store on.
TEST_F(SnapshotTest, CorruptRepositoryDisablesTheStoreWithTheStepsReason) {
  WriteFile(ws_.path(), "a.txt", "a");
  ASSERT_TRUE(Snap(0).has_snapshot);
  WriteFile(store_->RepoPath(kSession), "HEAD", "garbage\n");

  LogCapture log;
  Checkpoint point = Snap(2);
  EXPECT_FALSE(point.has_snapshot);
  EXPECT_TRUE(store_->Disabled());
  EXPECT_THAT(store_->Reason(), StartsWith("git status: exit status 128"));
  EXPECT_TRUE(log.Contains("[checkpoint] disabled: git status: ")) << log.Text();
  // One line, from the good snapshot: the failed one was not recorded.
  EXPECT_EQ(Index().size(), 1u);

  // Later snapshots, of any session, come back unrecorded.
  WriteFile(ws_.path(), "b.txt", "b");
  EXPECT_FALSE(Snap(4).has_snapshot);
  EXPECT_FALSE(Snap(0, "other").has_snapshot);
  EXPECT_EQ(Index().size(), 1u);
  EXPECT_FALSE(fs::exists(base_.path() / "other"));
}

// A git that hangs on one command (named in the file slow-on, while it
// exists), leaving an index lock behind as a killed git would: the first
// program named "git" on PATH.
class SlowGitTest : public SnapshotTest {
 protected:
  // The real git has to be looked up before the script is written. bin_ is already first on PATH
  // by now, so a later lookup would find the script, which would then run itself.
  void SetUp() override {
    auto real = base::LookPath("git");
    ASSERT_TRUE(real);
    // The doubled braces are fmt escapes for single ones in the shell text. The script picks up
    // the repository from --git-dir=, which comes before the subcommand, so dir is set by the time
    // the slow word matches. exec puts sleep in place of the shell, so ending that process ends
    // the wait as well.
    WriteFile(bin_.path(), "git",
              fmt::format("#!/bin/sh\n"
                          "if [ -e '{0}' ]; then\n"
                          "  slow=$(cat '{0}')\n"
                          "  for arg in \"$@\"; do\n"
                          "    case \"$arg\" in --git-dir=*) dir=\"${{arg#--git-dir=}}\" ;; esac\n"
                          "    if [ \"$arg\" = \"$slow\" ]; then\n"
                          "      : > \"$dir/index.lock\"\n"
                          "      exec sleep 30\n"
                          "    fi\n"
                          "  done\n"
                          "fi\n"
                          "exec '{1}' \"$@\"\n",
                          marker_.string(), *real));
    // Without the execute bit the PATH search would pass over the script and use the real git.
    fs::permissions(bin_ / "git", fs::perms::owner_all);
  }

  TempDir bin_;
  fs::path marker_ = bin_ / "slow-on";
  // Built after bin_, whose path it needs. The old PATH stays behind it because the script itself
  // calls cat and sleep.
  ScopedEnv path_{"PATH", bin_.path().string() + ":" + std::getenv("PATH")};
};

// Running out of time counts as a passing trouble: the turn gets a point without files, the lock
// left behind is cleared and the next snapshot may succeed. Each round stalls a different git
// command.
TEST_F(SlowGitTest, RunOutOfTimeGivesAPointWithoutFilesAndKeepsTheStoreOn) {
  using std::chrono::milliseconds;
  // The first budget bounds the status step and the second the add and commit steps. files is the
  // count expected in the point.
  struct Case {
    std::string_view command;
    milliseconds status_budget;
    milliseconds op_budget;
    std::string_view log;
    int64_t files;
  };
  // Budgets leave the real git runs before the slow one ample time.
  const Case kCases[] = {
      {"status", milliseconds(1000), milliseconds(20000), "git status: не уложился в 1s (", 0},
      {"add", milliseconds(8000), milliseconds(2500), "git add -A: не уложился в 2.5s (", 0},
      {"commit", milliseconds(8000), milliseconds(3000), "git commit: не уложился в 3s (", 1},
  };
  WriteFile(ws_.path(), "a.txt", "0");
  ASSERT_TRUE(Snap(0).has_snapshot) << store_->Reason();

  int idx = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    // The budgets are options of a new store, so each round makes one. It continues the same
    // session folder, and the index grows from round to round.
    store_ = NewStore({[&c](StoreOptions& s) {
      s.status_timeout = c.status_budget;
      s.op_timeout = c.op_budget;
    }});
    // The content is the round's number, so the file differs from the last commit each time. An
    // unchanged workspace would end after the status step and not reach add or commit.
    WriteFile(ws_.path(), "a.txt", std::to_string(idx));
    WriteFile(bin_.path(), "slow-on", c.command);
    LogCapture log;
    Checkpoint point = Snap(idx++);
    EXPECT_FALSE(point.has_snapshot);
    EXPECT_EQ(point.commit, "");
    EXPECT_EQ(point.files, c.files);
    EXPECT_FALSE(store_->Disabled()) << store_->Reason();
    EXPECT_TRUE(log.Contains(fmt::format("[checkpoint] {}", c.log))) << log.Text();
    EXPECT_TRUE(log.Contains("снял осиротевшую блокировку индекса")) << log.Text();
    EXPECT_FALSE(fs::exists(store_->RepoPath(kSession) / "index.lock"));
    // The point without files is still written to the index, so the turn keeps its place in the
    // session.
    EXPECT_EQ(Index().back(), point);
    // With the marker gone the script passes everything on to the real git, which the checks after
    // the loop depend on too.
    fs::remove(marker_);
  }
  // With git answering again the next snapshot holds the files.
  Checkpoint after = Snap(idx);
  EXPECT_TRUE(after.has_snapshot);
  // The third and last round wrote "3", so the rounds that timed out lost no content.
  EXPECT_EQ(RunGit({Repo(), "show", after.commit + ":a.txt"}), "3");
  // One snapshot before the loop, three timed-out rounds and this last one make five.
  EXPECT_EQ(Index().size(), 5u);
}

// The variables set here would redirect git to the user's repository, another work tree, index and
// object folder, a failing hook and a different author. Each would leave its own trace, and the
// checks at the end look for those traces.
TEST_F(SnapshotTest, GitVariablesOfTheEnvironmentHaveNoEffect) {
  // The workspace is the user's own repository.
  WriteFile(ws_.path(), "tracked.txt", "user");
  RunGit({"init", "-q"}, ws_.path());
  RunGit({"-c", "user.name=u", "-c", "user.email=u@x", "add", "tracked.txt"}, ws_.path());
  RunGit({"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-q", "-m", "mine"}, ws_.path());
  // The head and the raw index bytes are kept so that the end of the test can show that the
  // snapshot changed neither.
  const std::string user_head = RunGitTrimmed({"rev-parse", "HEAD"}, ws_.path());
  const std::string user_index = testing::ReadFile(ws_.path(), ".git/index").value_or("");
  WriteFile(ws_.path(), "new.txt", "new");

  TempDir elsewhere;
  WriteFile(elsewhere.path(), "hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  fs::permissions(elsewhere / "hooks/pre-commit", fs::perms::owner_all);
  const std::string git_dir = (ws_.path() / ".git").string();
  // RunGit filters these variables as well, so the queries after the snapshot still reach the
  // repository they name.
  ScopedEnv e1("GIT_DIR", git_dir);
  ScopedEnv e2("GIT_WORK_TREE", elsewhere.path().string());
  ScopedEnv e3("GIT_INDEX_FILE", (elsewhere / "index").string());
  ScopedEnv e4("GIT_OBJECT_DIRECTORY", (elsewhere / "objects").string());
  ScopedEnv e5("GIT_CONFIG_PARAMETERS",
               "'core.hookspath'='" + (elsewhere / "hooks").string() + "'");
  ScopedEnv e6("GIT_CONFIG_COUNT", "1");
  ScopedEnv e7("GIT_CONFIG_KEY_0", "user.name");
  ScopedEnv e8("GIT_CONFIG_VALUE_0", "intruder");
  ScopedEnv e9("GIT_AUTHOR_NAME", "intruder");
  // Lower case on purpose: the filter compares the prefix without regard to case.
  ScopedEnv e10("git_dir", git_dir);

  Checkpoint point = Snap(0);
  ASSERT_TRUE(point.has_snapshot) << store_->Reason();
  // new.txt was not added to the user's own index, yet it is in the snapshot: the store takes the
  // files of the workspace, not what the user has staged.
  EXPECT_THAT(TreeOf(point.commit), UnorderedElementsAre("tracked.txt", "new.txt"));
  EXPECT_EQ(RunGitTrimmed({Repo(), "log", "-1", "--format=%an"}), "quorel");
  EXPECT_EQ(RunGitTrimmed({"rev-parse", "HEAD"}, ws_.path()), user_head);
  EXPECT_EQ(testing::ReadFile(ws_.path(), ".git/index"), user_index);
  EXPECT_FALSE(fs::exists(elsewhere / "index"));
  EXPECT_FALSE(fs::exists(elsewhere / "objects"));
}

// The user's git configuration can bring hooks in by two routes, a hooks folder and a template
// copied into new repositories. Both are set up here, and neither may have an effect.
TEST(SnapshotHooksTest, UserHooksAndTemplatesNeverRun) {
  TempDir outside;
  const fs::path ran = outside / "ran";
  // A hook that runs leaves its name in a file as well as failing. The file is needed because the
  // exit status of a post-commit hook does not stop the commit.
  const std::string failing = fmt::format("#!/bin/sh\necho \"$0\" >> '{}'\nexit 1\n", ran.string());
  for (const char* hook : {"pre-commit", "commit-msg", "prepare-commit-msg", "post-commit",
                           "post-index-change", "pre-auto-gc"}) {
    WriteFile(outside / "hooks", hook, failing);
    WriteFile(outside / "template/hooks", hook, failing);
    fs::permissions(outside / "hooks" / hook, fs::perms::owner_all);
    fs::permissions(outside / "template/hooks" / hook, fs::perms::owner_all);
  }
  WriteFile(outside / "template", "from-template", "x");
  // Has to exist before the first snapshot, which creates the repository; the template would apply
  // at that moment.
  GitHome home(fmt::format("[core]\n\thooksPath = {}\n[init]\n\ttemplateDir = {}\n",
                           (outside / "hooks").string(), (outside / "template").string()));
  TempDir ws;
  TempDir base;
  auto store = Store::New(ws.path().string(), {WithBaseDir(base.path().string())});
  WriteFile(ws.path(), "a.txt", "a");
  base::Context ctx = base::Context::Background();

  Checkpoint first = store->Snapshot(ctx, "s", 0, "user turn");
  // The second commit goes into a repository that already exists, so the hooks are tested both on
  // a fresh one and on one in use.
  WriteFile(ws.path(), "a.txt", "b");
  Checkpoint second = store->Snapshot(ctx, "s", 1, "user turn");
  EXPECT_TRUE(first.has_snapshot) << store->Reason();
  EXPECT_TRUE(second.has_snapshot) << store->Reason();
  EXPECT_NE(first.commit, second.commit);
  EXPECT_FALSE(store->Disabled());
  EXPECT_FALSE(fs::exists(ran));
  // The template also holds a plain file, so its absence shows that the template was not copied at
  // all, hooks or not.
  EXPECT_FALSE(fs::exists(store->RepoPath("s") / "from-template"));
  EXPECT_FALSE(fs::exists(store->RepoPath("s") / "hooks" / "pre-commit"));
}

TEST_F(SnapshotTest, FileLimitCountsEveryChangedPath) {
  // 20,001 new files (in folders, which a plain status would fold into one
  // line each) are over the limit; with one removed, exactly 20,000 commit.
  testing::GenerateFiles(ws_.path(), "gen", 20000);
  WriteFile(ws_.path(), "one-more.txt", "x");
  {
    LogCapture log;
    // Over the limit the store skips the commit and reports 0 files, but the point still goes into
    // the index.
    Checkpoint over = Snap(0);
    EXPECT_FALSE(over.has_snapshot);
    EXPECT_EQ(over.files, 0);
    EXPECT_TRUE(
        log.Contains("[checkpoint] skip file snapshot: 20001 changed/untracked files in "
                     "workspace — точка отката без файлов записана в индекс"))
        << log.Text();
  }
  // Taking away one file leaves exactly 20,000, which shows that the limit itself is still
  // allowed.
  fs::remove(ws_.path() / "one-more.txt");
  Checkpoint at_limit = Snap(1);
  EXPECT_TRUE(at_limit.has_snapshot) << store_->Reason();
  EXPECT_EQ(at_limit.files, 20000);
  // One point without files and one with them: both snapshots were recorded.
  EXPECT_EQ(Index().size(), 2u);
}

// Entries that survive keep their order, and the store's own settings are added at the end.
TEST(GitEnvTest, DropsEveryGitVariableIgnoresTheUsersSettingsAndFixesTheLocale) {
  std::vector<std::string> env = {
      "PATH=/bin",       "GIT_DIR=/x",         "HOME=/h",
      "git_dir=/y",      "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=a",
      "LC_ALL=ru_RU",    "GITHUB_TOKEN=t",     "GIT_CONFIG_PARAMETERS=x",
      "GIT_WORK_TREE=/w"};
  // LC_ALL is replaced where it stood. GITHUB_TOKEN stays because the prefix tested includes the
  // underscore, "GIT_". The last two entries make git read an empty global configuration and skip
  // the system one.
  EXPECT_THAT(GitEnv(env), ElementsAre("PATH=/bin", "HOME=/h", "LC_ALL=C", "GITHUB_TOKEN=t",
                                       "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"));
  // With no LC_ALL to replace, the fixed locale is appended after the two configuration entries.
  EXPECT_THAT(GitEnv({"A=1"}), ElementsAre("A=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                           "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"));
}

// The id becomes a folder name, so it is cut down to its last element, with both slashes as
// separators and trailing ones ignored. Elements that cannot serve as a name give "default".
TEST(SanitizeSessionIdTest, KeepsOnlyASafeLastElement) {
  struct Case {
    std::string_view id;
    std::string_view want;
  };
  // "x/.." gives "default" and not "x": a bad last element does not fall back to the one before
  // it. The id with a NUL is passed with its length of 3, since a plain literal would end at "a".
  const Case kCases[] = {
      {"", "default"},      {".", "default"},
      {"..", "default"},    {"/", "default"},
      {"C:", "default"},    {"\\\\", "default"},
      {"a/b", "b"},         {"b", "b"},
      {"a\\b", "b"},        {"a/b/", "b"},
      {"../../etc", "etc"}, {"x/..", "default"},
      {"C:\\sess", "sess"}, {"sess-1", "sess-1"},
      {"сессия", "сессия"}, {std::string_view("a\0b", 3), "default"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(SanitizeSessionId(c.id), c.want);
  }
}

// Follows from the rule above: two ids that end alike share one repository and one index. An id
// that tries to climb out of the base folder still lands directly below it.
TEST_F(SnapshotTest, SessionsWithTheSameLastElementShareAFolder) {
  EXPECT_EQ(store_->SessionDir("a/b"), store_->SessionDir("b"));
  EXPECT_EQ(store_->SessionDir("../../etc"), base_.path() / "etc");
  EXPECT_EQ(store_->SessionDir(".."), base_.path() / "default");
}

class SnapshotAsyncTest : public SnapshotTest {};

// One pending result may be waited on from many threads at once, and the snapshot behind it is
// taken and recorded a single time.
TEST_F(SnapshotAsyncTest, EveryWaiterSeesTheSamePoint) {
  WriteFile(ws_.path(), "a.txt", "a");
  std::shared_ptr<Pending> pending = store_->SnapshotAsync(ctx_, "s1", 0, "user turn");
  std::vector<Checkpoint> seen(4);
  std::vector<std::thread> waiters;
  // The vector has its full size before the threads start, so the references stay valid and each
  // thread writes to a slot of its own.
  for (Checkpoint& slot : seen) {
    waiters.emplace_back([&pending, &slot] {
      auto point = pending->Wait(base::Context::Background());
      ASSERT_TRUE(point);
      slot = *point;
    });
  }
  // All threads have to be joined before the slots are read, otherwise reading them would race
  // with the writes.
  for (std::thread& t : waiters) t.join();
  EXPECT_TRUE(seen[0].has_snapshot);
  for (const Checkpoint& point : seen) EXPECT_EQ(point, seen[0]);
  EXPECT_THAT(Index(), ElementsAre(seen[0]));

  // Several at once are serialised; each records its own point.
  std::vector<std::shared_ptr<Pending>> many;
  // New files are written while earlier runs may still be going, so which point holds which file
  // is left open. Only the number of records is certain: one from above plus three.
  for (int i = 1; i <= 3; ++i) {
    WriteFile(ws_.path(), fmt::format("f{}.txt", i), "x");
    many.push_back(store_->SnapshotAsync(ctx_, "s1", i, "user turn"));
  }
  for (auto& p : many) EXPECT_TRUE(p->Wait(ctx_));
  EXPECT_EQ(Index().size(), 4u);
}

// Two endings are covered: a waiter can give up through its own context, and closing the store
// brings the runs to an end, so that a wait on them returns.
TEST_F(SnapshotAsyncTest, WaitEndsWithItsContextAndCloseEndsTheRuns) {
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  // Nothing completes this object, so the cancelled context is the one thing that can end the
  // wait.
  auto never = std::make_shared<PendingSnapshot>();
  auto waited = never->Wait(cancelled);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::kCancelled));

  // An already finished result, holding a default point, for which Wait returns at once.
  auto done = DonePending();
  EXPECT_EQ(*done->Wait(ctx_), Checkpoint{});

  WriteFile(ws_.path(), "a.txt", "a");
  auto pending = store_->SnapshotAsync(ctx_, "s1", 0, "user turn");
  // Close may catch the run at any stage, so the test asks only that the wait returns, not whether
  // the files were committed.
  store_->Close();
  EXPECT_TRUE(pending->Wait(ctx_));
  // After Close the call still gives a usable result: the point carries its message index but no
  // files.
  Checkpoint after = store_->SnapshotAsync(ctx_, "s1", 1, "user turn")->Wait(ctx_).value();
  EXPECT_FALSE(after.has_snapshot);
  EXPECT_EQ(after.message_idx, 1);
  // The first run may or may not have written its line before Close, and the second adds none, so
  // 0 and 1 are both correct.
  EXPECT_LE(Index().size(), 1u);
}

}  // namespace
}  // namespace quorel::checkpoint
