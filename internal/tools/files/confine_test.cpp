/*
 * Checks path confinement against real folders and links in a temporary directory, and the name
 * rules, error chain and redaction on plain values. The fixture builds a workspace with a second
 * folder beside it; its tests add the links they need, call ConfinePath or RequireWorkspace, and
 * compare the resolved path or the details that FindPathDenied takes from the error. Tests that
 * change the process's environment or current folder restore them before asserting, because a
 * failed ASSERT leaves the test function at once.
 */
#include "internal/tools/files/confine.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

TEST(DenySensitivePathTest, Table) {
  struct Case {
    std::string_view relative;
    std::string_view want;  // empty: allowed
  };
  const Case kCases[] = {
      {".quorel/plan.md", ""},
      {".quorel/rules.md", ""},
      {".quorel/memory/MEMORY.md", ""},
      {".quorel/config.json", "secret-bearing engine config"},
      {".quorel/SMTP.JSON", "secret-bearing engine config"},
      {".quorel\\smtp.json", "secret-bearing engine config"},
      {".quorel/sub/config.json", "secret-bearing engine config"},
      {".quorel/cache/x.db-wal", "engine state database"},
      {".quorel/teamchat.db", "engine state database"},
      {".quorel/x.db-shm", "engine state database"},
      {"sub/quorel.db-journal", "engine state database"},
      {"quorel.db", "engine state database"},
      {"deep/er/QUOREL-TEST.DB.bak", "engine state database"},
      {"quorel.dbx", ""},
      {"myquorel.db", ""},
      {"bench-1.db.bak", "engine bench database"},
      {"sub/quorel-diag.json", "secret-bearing engine config"},
      {"sub/.quorel/config.json", ""},
      {"config.json", ""},
      // Files that make the system start programs.
      {".quorel/hooks.json", "a command-running config (hooks, MCP, cron)"},
      {".quorel/MCP.json", "a command-running config (hooks, MCP, cron)"},
      {".quorel/cron.json", "a command-running config (hooks, MCP, cron)"},
      {".quorel/cron-history.jsonl", ""},
      {".quorel/sub/hooks.json", ""},
      {"sub/.quorel/hooks.json", ""},
      {".git/config", "a git control file (git runs commands from it)"},
      {".git/hooks/pre-commit", "a git control file (git runs commands from it)"},
      {".git/hooks", "a git control file (git runs commands from it)"},
      {"vendor/lib/.git/config", "a git control file (git runs commands from it)"},
      {".git/modules/lib/config", "a git control file (git runs commands from it)"},
      {".git/worktrees/w/config.worktree", "a git control file (git runs commands from it)"},
      // Every path inside a repository's .git folder, and the entry itself (a
      // ".git" file names the folder git obeys): commondir alone moves the
      // config anywhere.
      {".git/HEAD", "a git control file (git runs commands from it)"},
      {".git/commondir", "a git control file (git runs commands from it)"},
      {".git/info/attributes", "a git control file (git runs commands from it)"},
      {"sub/repo/.git/objects/ab/cdef", "a git control file (git runs commands from it)"},
      {".git", "a git control file (git runs commands from it)"},
      {".gitignore", ""},
      {".github/workflows/ci.yml", ""},
      {"src/config", ""},
      {"hooks/pre-commit", ""},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.relative);
    // Compares the whole reason text. ConfinePath builds its refusal around that text, so
    // rewording a reason also affects the tests below that look for its beginning.
    EXPECT_EQ(DenySensitivePath(c.relative), c.want);
  }
}

// A workspace "ws" and a folder "outside" beside it, both real folders.
class ConfinePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. ConfinePath returns resolved
    // paths, so the expected ones must start from the resolved root or equal files would compare
    // as different.
    root_ = fs::canonical(dir_.path());
    ws_ = root_ / "ws";
    outside_ = root_ / "outside";
    fs::create_directories(ws_ / "sub");
    fs::create_directories(outside_);
    dir_.Write("ws/sub/a.txt", "a");
    dir_.Write("outside/secret.txt", "s");
  }

  // The target is stored as given. A relative one is therefore read from the folder that holds the
  // link, not from the workspace or the current folder: "../notes/h.json" stored under .quorel
  // leads to ws/notes/h.json.
  void Link(const fs::path& target, std::string_view name) {
    fs::create_symlink(target, ws_ / name);
  }

  TempDir dir_;
  fs::path root_;
  fs::path ws_;
  fs::path outside_;
};

TEST_F(ConfinePathTest, AcceptsPathsInsideAndResolvesThem) {
  Link("sub", "inner");                        // relative link inside
  Link(ws_ / "inner", "chain");                // chain of two links, both inside
  Link(ws_ / "sub" / "later.txt", "pending");  // dangling, target inside
  struct Case {
    std::string path;
    fs::path want;
  };
  // The expected path names the final target, not the link. "chain/new/x" passes chain and inner
  // to reach sub, then keeps new/x although neither exists, which gives ws/sub/new/x.
  // "sub/a.txt/below" continues past a regular file and is accepted as well: confinement decides
  // where a path lies, not whether it can be opened.
  const Case kCases[] = {
      {(ws_ / "sub/a.txt").string(), ws_ / "sub/a.txt"},
      {"sub/a.txt", ws_ / "sub/a.txt"},  // relative to the workspace, not the current folder
      {".", ws_},
      {ws_.string() + "/", ws_},
      {"sub/../sub/./a.txt", ws_ / "sub/a.txt"},
      {"new/folder/file.txt", ws_ / "new/folder/file.txt"},
      {"inner/a.txt", ws_ / "sub/a.txt"},
      {"chain/a.txt", ws_ / "sub/a.txt"},
      {"chain/new/x", ws_ / "sub/new/x"},
      {"pending", ws_ / "sub/later.txt"},
      {"sub/a.txt/below", ws_ / "sub/a.txt/below"},
      {".quorel/plan.md", ws_ / ".quorel/plan.md"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    base::Result<fs::path> got = ConfinePath(ws_.string(), c.path);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ConfinePathTest, RefusesPathsThatLeaveTheWorkspace) {
  Link(outside_, "abs");      // absolute link out
  Link("../outside", "rel");  // relative link out
  Link("rel", "hop1");        // chain ending outside
  Link(ws_ / "hop1", "hop2");
  Link(outside_ / "new.txt", "dangling");  // target does not exist yet
  Link("missing/../../outside", "climb");  // ".." in a target after a missing element
  // This link sits one folder deeper, so it takes two steps up from ws/sub to reach the root that
  // holds outside.
  fs::create_symlink("../../outside", ws_ / "sub" / "deep");
  struct Case {
    std::string path;
    fs::path want_path;
  };
  // Each wanted path is where the resolution ends, which the refusal must report instead of the
  // text received. "climb" runs ws/missing, ws, root, root/outside, so the missing element still
  // has to absorb one "..". The "-sibling" row begins with the same characters as the workspace
  // path and must be refused nevertheless: containment goes by whole path components, not by a
  // string prefix.
  const Case kCases[] = {
      {"../outside/secret.txt", outside_ / "secret.txt"},
      {(outside_ / "secret.txt").string(), outside_ / "secret.txt"},
      {"/", "/"},
      {"..", root_},
      {"abs/secret.txt", outside_ / "secret.txt"},
      {"rel/secret.txt", outside_ / "secret.txt"},
      {"hop2/secret.txt", outside_ / "secret.txt"},
      {"hop2/not/yet", outside_ / "not/yet"},
      {"dangling", outside_ / "new.txt"},
      {"climb", outside_},
      {"sub/deep/secret.txt", outside_ / "secret.txt"},
      {ws_.string() + "-sibling/x", fs::path(ws_.string() + "-sibling/x")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    base::Result<fs::path> got = ConfinePath(ws_.string(), c.path);
    ASSERT_FALSE(got.has_value()) << *got;
    const PathDeniedError* denied = FindPathDenied(got.error());
    // Tells a refusal from a resolution failure. Both leave the result without a value, but only a
    // refusal carries the payload read below.
    ASSERT_NE(denied, nullptr) << got.error().What();
    EXPECT_TRUE(got.error().Is(kPathDenied));
    EXPECT_EQ(denied->reason, kReasonOutsideWorkspace);
    EXPECT_EQ(denied->path, c.want_path.string());
    EXPECT_EQ(denied->ws, ws_.string());
    EXPECT_EQ(got.error().What(), fmt::format("path \"{}\" is outside workspace \"{}\" — denied",
                                              c.want_path.string(), ws_.string()));
    EXPECT_EQ(denied->message, got.error().What());
  }
}

TEST_F(ConfinePathTest, RefusesProtectedFilesAlsoThroughLinks) {
  fs::create_directories(ws_ / ".git" / "hooks");
  dir_.Write("ws/.quorel/hooks.json", "{}");
  // The link's own name is harmless and it lies inside the workspace, so only a check made on the
  // resolved path can refuse it.
  Link(".quorel/hooks.json", "innocent.json");
  fs::create_directories(ws_ / "vendor");
  dir_.Write("ws/vendor/.git", "gitdir: ../evil\n");  // a .git file points git elsewhere
  struct Case {
    std::string path;
    fs::path want_path;
    std::string_view label;
  };
  // Most of these files are never created: the name alone is enough, which also keeps a tool from
  // creating them. SMTP.JSON is matched regardless of case but reported with the letters it was
  // given.
  const Case kCases[] = {
      {".quorel/hooks.json", ws_ / ".quorel/hooks.json", "a command-running config"},
      {".quorel/mcp.json", ws_ / ".quorel/mcp.json", "a command-running config"},
      {".quorel/cron.json", ws_ / ".quorel/cron.json", "a command-running config"},
      {"innocent.json", ws_ / ".quorel/hooks.json", "a command-running config"},
      {".quorel/config.json", ws_ / ".quorel/config.json", "secret-bearing engine config"},
      {".quorel/SMTP.JSON", ws_ / ".quorel/SMTP.JSON", "secret-bearing engine config"},
      {".quorel/cache/x.db-wal", ws_ / ".quorel/cache/x.db-wal", "engine state database"},
      {"sub/quorel.db-journal", ws_ / "sub/quorel.db-journal", "engine state database"},
      {"bench-1.db.bak", ws_ / "bench-1.db.bak", "engine bench database"},
      {".git/config", ws_ / ".git/config", "a git control file"},
      {".git/hooks/post-checkout", ws_ / ".git/hooks/post-checkout", "a git control file"},
      {"vendor/.git", ws_ / "vendor/.git", "a git control file"},
      {"other/.git", ws_ / "other/.git", "a git control file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    base::Result<fs::path> got = ConfinePath(ws_.string(), c.path);
    ASSERT_FALSE(got.has_value()) << *got;
    const PathDeniedError* denied = FindPathDenied(got.error());
    ASSERT_NE(denied, nullptr) << got.error().What();
    EXPECT_EQ(denied->reason, kReasonSensitivePath);
    EXPECT_EQ(denied->path, c.want_path.string());
    // The labels here are only the beginnings of the reasons, hence a prefix comparison, with the
    // fixed end of the message checked separately.
    EXPECT_TRUE(got.error().What().starts_with(
        fmt::format("path \"{}\" is {}", c.want_path.string(), c.label)))
        << got.error().What();
    EXPECT_TRUE(got.error().What().ends_with(" — reading or writing it via tools is denied"));
  }
  // The rest of the state folder stays reachable.
  for (std::string_view ok : {"sub/.quorel/config.json", ".quorel/plan.md", ".gitignore"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(ConfinePath(ws_.string(), ok).has_value());
  }
}

// With .quorel linked to cfg, the protection has to hold for both names. "cfg/hooks.json" never
// mentions .quorel, and ".quorel/config.json" resolves to cfg/config.json, so in both cases the
// resolved path no longer shows the state folder's name. Neither file exists, and plan.md stays
// reachable as it does in an ordinary state folder.
TEST_F(ConfinePathTest, ProtectsTheStateFolderWhereverItPoints) {
  fs::create_directories(ws_ / "cfg");
  Link("cfg", ".quorel");
  base::Result<fs::path> got = ConfinePath(ws_.string(), "cfg/hooks.json");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(FindPathDenied(got.error())->reason, kReasonSensitivePath);
  got = ConfinePath(ws_.string(), ".quorel/config.json");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(FindPathDenied(got.error())->path, (ws_ / "cfg/config.json").string());
  EXPECT_TRUE(ConfinePath(ws_.string(), "cfg/plan.md").has_value());
}

TEST_F(ConfinePathTest, ProtectsWhatLinkedProtectedEntriesLeadTo) {
  // A repository may bring .quorel/hooks.json or .git as links to ordinary
  // looking files and folders: those are protected as what they stand for.
  dir_.Write("ws/notes/h.json", "{}");
  dir_.Write("ws/notes/settings.json", "{}");
  fs::create_directories(ws_ / ".quorel");
  Link("../notes/h.json", ".quorel/hooks.json");
  Link("../notes/settings.json", ".quorel/config.json");
  fs::create_directories(ws_ / "gitdata" / "hooks");
  dir_.Write("ws/gitdata/HEAD", "ref: refs/heads/main\n");
  Link("gitdata", ".git");
  struct Case {
    std::string_view path;
    std::string_view label;
  };
  // The two notes rows are protected one file at a time, through the links that point at them. The
  // gitdata rows are protected as a folder: config and hooks/pre-commit do not exist, yet they are
  // refused like HEAD, which does.
  const Case kCases[] = {
      {"notes/h.json", "a command-running config"},
      {"notes/settings.json", "secret-bearing engine config"},
      {"gitdata/config", "a git control file"},
      {"gitdata/hooks/pre-commit", "a git control file"},
      {"gitdata/HEAD", "a git control file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    base::Result<fs::path> got = ConfinePath(ws_.string(), c.path);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(FindPathDenied(got.error())->reason, kReasonSensitivePath);
    EXPECT_NE(got.error().What().find(c.label), std::string::npos) << got.error().What();
  }
  // A linked file does not extend its protection to the folder around it, so a neighbour in notes
  // stays usable.
  EXPECT_TRUE(ConfinePath(ws_.string(), "notes/other.json").has_value());
}

TEST_F(ConfinePathTest, PerUserFolderInsideTheWorkspaceIsRefused) {
  // The home folder as the workspace: the user's own hooks.json is there.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because a later setenv or unsetenv may invalidate the text that getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", (ws_ / ".config").c_str(), 1);
  dir_.Write("ws/.config/quorel/hooks.json", "{}");
  base::Result<fs::path> hooks = ConfinePath(ws_.string(), ".config/quorel/hooks.json");
  // Nothing below quorel on this path exists yet. It is refused all the same, so the folder is
  // closed to new files as well as to those already there.
  base::Result<fs::path> fresh = ConfinePath(ws_.string(), ".config/quorel/skills/x/SKILL.md");
  base::Result<fs::path> other = ConfinePath(ws_.string(), ".config/other/settings.ini");
  // All three results are collected first and the variable is put back before any assertion;
  // otherwise a failing ASSERT would leave the changed value to the tests that follow in this
  // process.
  if (old != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_FALSE(hooks.has_value());
  EXPECT_EQ(FindPathDenied(hooks.error())->reason, kReasonSensitivePath);
  EXPECT_NE(hooks.error().What().find("per-user configuration folder"), std::string::npos);
  EXPECT_FALSE(fresh.has_value());
  // Only the quorel folder is closed, not the whole configuration home around it.
  EXPECT_TRUE(other.has_value());
}

// A loop has no final target, so there is no resolved path to judge as inside or outside. The
// error must then carry no refusal payload, which would claim such a path, and it keeps the
// system's text for the failure. The cases cover a loop of two links, a path continuing below one,
// and a link to itself.
TEST_F(ConfinePathTest, LoopingLinksAreAPlainError) {
  Link("loop2", "loop1");
  Link("loop1", "loop2");
  Link("self", "self");
  for (std::string_view path : {"loop1", "loop2/x", "self"}) {
    SCOPED_TRACE(path);
    base::Result<fs::path> got = ConfinePath(ws_.string(), path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(FindPathDenied(got.error()), nullptr);
    EXPECT_TRUE(got.error().What().starts_with("path: resolve path \"")) << got.error().What();
    EXPECT_TRUE(got.error().What().ends_with("Too many levels of symbolic links"))
        << got.error().What();
  }
}

TEST_F(ConfinePathTest, ResultNamesTheTargetSoASwappedLinkCannotRedirectIt) {
  fs::create_directories(ws_ / "real");
  dir_.Write("ws/real/f.txt", "in");
  Link("real", "cur");
  base::Result<fs::path> first = ConfinePath(ws_.string(), "cur/f.txt");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, ws_ / "real/f.txt");

  // The link now points outside: the earlier result still names the file in
  // the workspace, and a new check refuses.
  fs::remove(ws_ / "cur");
  // create_symlink fails when the name is taken, so the old link had to be removed first. That
  // removes the link only and leaves ws/real and its file alone.
  Link(outside_, "cur");
  dir_.Write("outside/f.txt", "out");
  // Opens the earlier result as a caller would after the swap. It holds no link any more, so the
  // content must be "in" and not the "out" just written outside.
  std::ifstream in(*first);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "in");
  base::Result<fs::path> second = ConfinePath(ws_.string(), "cur/f.txt");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(FindPathDenied(second.error())->reason, kReasonOutsideWorkspace);
}

TEST_F(ConfinePathTest, WorkspaceGivenThroughALinkOrRelatively) {
  fs::create_symlink(ws_, root_ / "ws-link");
  base::Result<fs::path> got = ConfinePath((root_ / "ws-link").string(), "sub/a.txt");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  // The result is given under the real folder, not under ws-link, so both spellings of the
  // workspace lead to one path for the same file.
  EXPECT_EQ(*got, ws_ / "sub/a.txt");

  fs::path old = fs::current_path();
  // The current folder belongs to the whole process, so it is changed just for the one call and
  // restored before the assertion.
  fs::current_path(root_);
  got = ConfinePath("ws", "sub/a.txt");
  fs::current_path(old);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(*got, ws_ / "sub/a.txt");
}

// Without a workspace there is nothing to resolve against, so the refusal reports the path exactly
// as received, still relative, and an empty workspace.
TEST_F(ConfinePathTest, EmptyWorkspaceIsNoWorkspace) {
  base::Result<fs::path> got = ConfinePath("", "rel/x.txt");
  ASSERT_FALSE(got.has_value());
  const PathDeniedError* denied = FindPathDenied(got.error());
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->reason, kReasonNoWorkspace);
  EXPECT_EQ(denied->path, "rel/x.txt");
  EXPECT_EQ(denied->ws, "");
  EXPECT_EQ(got.error().What(), "workspace not configured — file access denied");
}

TEST_F(ConfinePathTest, NulByteIsRefused) {
  // The length of 12 is needed because a string_view built from the literal alone would stop at
  // the NUL and pass only "sub", a valid path inside the workspace. The refusal is an invalid
  // argument, not a confinement refusal.
  base::Result<fs::path> got = ConfinePath(ws_.string(), std::string_view("sub\0/../../x", 12));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kInvalidArgument));
}

TEST_F(ConfinePathTest, RequireWorkspaceReadsTheContext) {
  base::Context ctx = WithWorkspace(base::Context::Background(), ws_.string());
  EXPECT_EQ(WorkspaceFromContext(ctx), ws_.string());
  base::Result<fs::path> got = RequireWorkspace(ctx, "sub/a.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ws_ / "sub/a.txt");

  EXPECT_EQ(WorkspaceFromContext(base::Context::Background()), "");
  // The path is absolute and names an existing file, which must not make up for the missing
  // workspace.
  got = RequireWorkspace(base::Context::Background(), (ws_ / "sub/a.txt").string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "workspace not configured — file access denied");
}

TEST(PathDeniedErrorTest, FoundThroughWrappingErrors) {
  base::Error denied = NewPathDenied(kReasonOutsideWorkspace, "/etc/passwd", "/ws", "denied!");
  // Two layers of wrapping put the refusal at the end of the cause chain. Identity and payload
  // must both be found there, and the payload's message stays "denied!" without the text added by
  // the wrappers.
  base::Error wrapped = denied.Wrap("read").Wrap("tool");
  const PathDeniedError* found = FindPathDenied(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->path, "/etc/passwd");
  EXPECT_EQ(found->message, "denied!");
  EXPECT_TRUE(wrapped.Is(kPathDenied));
  EXPECT_EQ(FindPathDenied(base::Error("plain")), nullptr);
}

TEST(RedactSecretsTest, MasksKeysInTextAndParts) {
  std::string text = RedactSecrets("key sk-abcdefghijklmnopqrstuvwxyz123456 end");
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos) << text;
  EXPECT_NE(text.find("end"), std::string::npos);
  // The key is cut in its middle, with "sk-" only in the first part. The parts must be searched as
  // one text but come back as three, and the last, which holds no secret, must come back
  // unchanged.
  std::vector<std::string> parts =
      RedactParts({"token sk-abcdefghijkl", "mnopqrstuvwxyz123456", " tail"});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], " tail");
  EXPECT_EQ(parts[0].find("abcdefghijkl"), std::string::npos) << parts[0];
}

}  // namespace
}  // namespace quorel::tools
