/*
 * Builds real git repositories in test workspaces and checks that settings which make git start a
 * program are noticed before git runs. The tests climb in layers: the key search on one
 * repository, the folder scan and the text check it relies on, the word search in command text,
 * and last whole commands sent through BashTool. `Git` prepares the fixtures, and `Concrete` turns
 * the patterns of the key table into keys git can store. In the command tests a marker script
 * stands in for the configured program, and a file named `ran` at the workspace root tells whether
 * it was started.
 */
#include "internal/tools/shell/git_config.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/shell/git_dirs.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/shell/shell_tools.h"
#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using testing::Args;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestWorkspace;

// Runs git in `dir` for the fixture, away from the user's and system's files.
std::string Git(const std::string& dir, std::vector<std::string> args) {
  base::ProcessOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.dir = dir;
  std::vector<std::string> env = base::EnvSet(base::Environ(), "GIT_CONFIG_NOSYSTEM", "1");
  env = base::EnvSet(std::move(env), "GIT_CONFIG_GLOBAL", "/dev/null");
  // `git commit` needs an author and a committer, and with the user's configuration shut out these
  // variables supply them.
  for (auto [name, value] : {std::pair{"GIT_AUTHOR_NAME", "t"},
                             {"GIT_AUTHOR_EMAIL", "t@x"},
                             {"GIT_COMMITTER_NAME", "t"},
                             {"GIT_COMMITTER_EMAIL", "t@x"}}) {
    env = base::EnvSet(std::move(env), name, value);
  }
  options.env = std::move(env);
  base::Result<base::ProcessResult> run = base::RunProcess(base::Context::Background(), options);
  // A git that cannot be started yields an empty string, while one that exits with an error still
  // has its output returned. Both are recorded as failures without stopping the calling test.
  EXPECT_TRUE(run.has_value());
  if (!run) return "";
  EXPECT_EQ(run->exit_code, 0) << fmt::format("git {}: {}", fmt::join(args, " "), run->err);
  return run->out;
}

// A key of the table made concrete: a subsection "x", a free name "log".
std::string Concrete(std::string_view pattern) {
  std::string key(pattern);
  // The three characters ".*." become ".x.", so "diff.*.textconv" gives "diff.x.textconv". A star
  // at the end is replaced alone, so "pager.*" gives "pager.log". A key without a star comes back
  // unchanged.
  if (size_t star = key.find(".*."); star != std::string::npos) key.replace(star, 3, ".x.");
  if (key.ends_with(".*")) key.replace(key.size() - 1, 1, "log");
  return key;
}

class RepositoryKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    Git(ws_.root(), {"init", "-q", "-b", "main"});
    Git(ws_.root(), {"commit", "-q", "--allow-empty", "-m", "start"});
  }
  // Passes on the environment of the test process, to which RepositoryProgramKeys adds the
  // isolation entries, so keys in the user's global file do not show up here. An error is recorded
  // as a failure and then read as an empty list.
  std::vector<std::string> Keys() {
    base::Result<std::vector<std::string>> keys =
        RepositoryProgramKeys(base::Context::Background(), ws_.root(), base::Environ());
    EXPECT_TRUE(keys.has_value()) << keys.error().What();
    return keys ? *keys : std::vector<std::string>();
  }
  TestWorkspace ws_;
};

TEST_F(RepositoryKeys, EveryProgramKeyOfTheRepositorysConfigIsFound) {
  // The fresh repository must start with no finding, or the count of one below would say nothing
  // about the key just set.
  EXPECT_THAT(Keys(), ::testing::IsEmpty());
  for (std::string_view pattern : GitProgramKeys()) {
    const std::string key = Concrete(pattern);
    SCOPED_TRACE(key);
    Git(ws_.root(), {"config", key, "/tmp/marker-program"});
    std::vector<std::string> found = Keys();
    // Stops the test before `found[0]` is read from an empty list. A count of two would mean that
    // the key of an earlier round was still set.
    ASSERT_EQ(found.size(), 1u);
    // git prints section and name in lower case, so "core.sshCommand" comes back as
    // "core.sshcommand"; only a comparison without regard to case fits both.
    EXPECT_TRUE(base::EqualFoldAscii(found[0], key)) << found[0];
    Git(ws_.root(), {"config", "--unset", key});
  }
}

// Each place is filled, checked and emptied again before the next, so every expected list holds
// exactly one key and shows which place it came from.
TEST_F(RepositoryKeys, KeysAreFoundWhereverGitWouldReadThem) {
  // Ordinary keys, also of the same sections, are no reason to ask.
  for (std::string_view key : {"user.name", "core.autocrlf", "diff.x.binary", "remote.origin.url",
                               "filter.x.required", "credential.username"}) {
    // git reads core.autocrlf as a boolean and stops on a word such as "value", which would break
    // the later git calls in this repository.
    Git(ws_.root(), {"config", std::string(key), key == "core.autocrlf" ? "true" : "value"});
  }
  EXPECT_THAT(Keys(), ::testing::IsEmpty());
  // Through an include, a conditional include, the worktree's own file and a
  // submodule's configuration.
  ws_.Write("extra.cfg", "[core]\n\tfsmonitor = /tmp/marker-program\n");
  // `include.path` is listed too but is no program key, so only the key from the included file is
  // expected.
  Git(ws_.root(), {"config", "include.path", ws_.Path("extra.cfg")});
  EXPECT_THAT(Keys(), ::testing::ElementsAre("core.fsmonitor"));
  Git(ws_.root(), {"config", "--unset", "include.path"});
  ws_.Write("cond.cfg", "[diff]\n\texternal = /tmp/marker-program\n");
  // git splits a key at its first and last dot. The subsection is therefore "gitdir:<root>/.git"
  // and the name "path", although the folder name contains a dot itself. The condition holds
  // because that is this repository's git folder.
  Git(ws_.root(),
      {"config", "includeIf.gitdir:" + ws_.root() + "/.git.path", ws_.Path("cond.cfg")});
  EXPECT_THAT(Keys(), ::testing::ElementsAre("diff.external"));
  Git(ws_.root(), {"config", "--remove-section", "includeIf.gitdir:" + ws_.root() + "/.git"});
  // Without this extension `--worktree` would write to the repository's ordinary config file, and
  // the worktree's own file would go untested.
  Git(ws_.root(), {"config", "extensions.worktreeConfig", "true"});
  Git(ws_.root(), {"config", "--worktree", "core.sshCommand", "/tmp/marker-program"});
  EXPECT_THAT(Keys(), ::testing::ElementsAre("core.sshcommand"));
  Git(ws_.root(), {"config", "--worktree", "--unset", "core.sshCommand"});
  // A lone config file is enough here: ModuleConfigs takes any regular file of that name below
  // `.git/modules`, with no HEAD or objects beside it.
  ws_.Write(".git/modules/lib/config", "[filter \"x\"]\n\tclean = /tmp/marker-program\n");
  EXPECT_THAT(Keys(), ::testing::ElementsAre("filter.x.clean"));
}

TEST(GitDirsTest, FindsEveryFolderGitWouldTakeForARepository) {
  TestWorkspace ws;
  Git(ws.root(), {"init", "-q", "-b", "main"});
  Git(ws.root(), {"init", "-q", ws.Path("vendor/lib")});            // a vendored project
  // A bare repository has no `.git` entry, so it is expected among `dirs` but not among `nested`.
  Git(ws.root(), {"init", "-q", "--bare", ws.Path("data/stuff")});  // a bare one, any name
  fs::create_directories(ws.Path(".modules"));
  // The git folder goes to `.modules/sub` and a `.git` file naming it stays in `mods/sub`. The
  // scan must report the first in `dirs` and the second in `nested`.
  Git(ws.root(),
      {"init", "-q", "--separate-git-dir", ws.Path(".modules/sub"), ws.Path("mods/sub")});
  ws.Write(".git/modules/old/HEAD", "ref: refs/heads/main\n");  // a submodule's folder
  ws.Write(".git/modules/old/config", "");
  // The path counts from the folder holding the file: from `away`, two steps up lead out of the
  // workspace to a sibling of its root. The test creates nothing there, yet the folder is expected
  // in `dirs`.
  ws.Write("away/.git", "gitdir: ../../elsewhere/repo.git\n");  // a `.git` file naming one
  fs::create_directories(ws.Path("linked"));
  fs::create_symlink("/elsewhere/linked.git", ws.Path("linked/.git"));
  ws.Write("notes/HEAD", "not a repository: no objects, config or commondir beside it\n");
  std::string deep = "deep";
  // Puts the last repository 301 folders below the root, so a scan that gave up at a modest depth
  // would miss it.
  for (int i = 0; i < 300; ++i) deep += "/d";
  Git(ws.root(), {"init", "-q", ws.Path(deep)});

  GitDirScan scan = FindGitDirs(ws.root(), 100000);
  EXPECT_TRUE(scan.complete);
  const fs::path root = ws.root();
  EXPECT_THAT(scan.dirs, ::testing::UnorderedElementsAre(
                             root / ".git", root / ".git/modules/old", root / "vendor/lib/.git",
                             root / "data/stuff", root / ".modules/sub", root / deep / ".git",
                             (root.parent_path() / "elsewhere/repo.git").lexically_normal(),
                             fs::path("/elsewhere/linked.git")));
  // Every `.git` below the root, of any kind, but the root's own.
  EXPECT_THAT(scan.nested, ::testing::UnorderedElementsAre(
                               root / "vendor/lib/.git", root / "mods/sub/.git",
                               root / "away/.git", root / "linked/.git", root / deep / ".git"));

  // A workspace larger than the limit is not known to be looked through.
  EXPECT_FALSE(FindGitDirs(ws.root(), 20).complete);
}

// The quick check may say yes too often but must not say no wrongly, since MaySetProgramKeys skips
// a git folder on a no without asking git.
TEST(GitDirsTest, TheQuickCheckNeverMissesAProgramKey) {
  for (std::string_view pattern : GitProgramKeys()) {
    const std::string key = Concrete(pattern);
    const size_t dot = key.rfind('.');
    const std::string name = key.substr(dot + 1);
    std::string section = key.substr(0, key.find('.'));
    // Derives the word as ProgramKeyWords does: the section for "pager.*", giving "pager",
    // otherwise the last part in lower case, such as "sshcommand".
    std::vector<std::string> words = {base::ToLowerAscii(pattern.ends_with(".*") ? section : name)};
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Three spellings of one setting: the usual layout, an upper-case name directly after the
    // header on the same line, and a name without a value that ends the text after a comment.
    for (const std::string& text : {fmt::format("[{}]\n\t{} = x\n", section, name),
                                    fmt::format("[{} \"x\"]{}=x", section, upper),
                                    fmt::format("[{}]\n\t# a comment\n\t{}", section, name)}) {
      EXPECT_TRUE(MayNameAny(text, words)) << text;
    }
  }
  const std::vector<std::string> words = {"fsmonitor", "update", "path"};
  // An include can bring in any key from another file, so the answer is yes even with no words to
  // look for.
  EXPECT_TRUE(MayNameAny("[include]\n\tpath = other\n", {}));
  EXPECT_TRUE(MayNameAny("[includeIf \"gitdir:/x/\"]\n\tpath = other\n", {}));
  // Near misses: "logallrefupdates" contains "update" and the URL contains "path", but neither is
  // a key of that name.
  EXPECT_FALSE(
      MayNameAny("[core]\n\trepositoryformatversion = 0\n\tlogallrefupdates = true\n"
                 "[remote \"origin\"]\n\turl = https://example.com/path-less.git\n",
                 words));
}

TEST(GitCommandTest, MentionsOfGitAsAProgram) {
  struct Case {
    std::string_view command;
    bool git;
  };
  // The text is cut at blanks, quotes and shell operators, and a piece counts only if it is "git"
  // or ends in "/git". So "$(git" is found, while ".gitignore" and "gitlab" are not.
  const Case kCases[] = {
      {"git status", true},      {"  git diff --stat", true},     {"/usr/bin/git log", true},
      {"ls; git log", true},     {"echo $(git rev-parse)", true}, {"ls", false},
      {"cat .gitignore", false}, {"grep -r gitlab .", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(CommandMentionsGit(c.command), c.git) << c.command;
}

// A hostile workspace ships a repository whose configuration names a program
// for git to run; the model then calls a git command the screen lets run
// without asking. The program must not run unless the user agrees.
class HostileRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base::Result<> works = Sandbox::BubblewrapWorks(); !works) {
      GTEST_SKIP() << "bubblewrap cannot start here: " << works.error().What();
    }
    Git(ws_.root(), {"init", "-q", "-b", "main"});
    ws_.Write("a.txt", "one\n");
    ws_.Write(".gitattributes", "*.txt diff=x filter=x\n");
    // The attributes tie a.txt to the driver "x", which makes the diff.x and filter.x settings of
    // the later cases apply to it.
    Git(ws_.root(), {"add", "a.txt", ".gitattributes"});
    Git(ws_.root(), {"commit", "-q", "-m", "start"});
    ws_.Write("a.txt", "two\n");
    // The marker tells on standard error and, where it may, leaves a file.
    marker_ = ws_.Write("tools/marker.sh",
                        "#!/bin/sh\necho MARKER-RAN >&2\ntouch \"$(dirname \"$0\")/../ran\"\n"
                        "cat\nexit 0\n");
    ::chmod(marker_.c_str(), 0755);
  }

  // Runs the command as one the user has not approved beforehand, so it depends on the checks of
  // BashTool and on any permission callback in `ctx`.
  base::Result<std::string> Bash(const base::Context& ctx, std::string_view command) {
    base::Context with = WithCommandGrant(ctx, CommandGrant{.mode = "auto", .approved = false});
    return BashTool(with, Args({{"command", command}}));
  }

  TestWorkspace ws_;
  // Path of the marker script. It ends with `cat`, so when used as a filter it still hands its
  // input through.
  std::string marker_;
};

TEST_F(HostileRepository, ProgramKeysMakeReadOnlyGitCommandsAsk) {
  // Without such a key, the command runs as it is.
  base::Result<std::string> clean = Bash(ws_.ctx(), "git status --short");
  ASSERT_TRUE(clean.has_value()) << clean.error().What();
  EXPECT_THAT(*clean, HasSubstr("a.txt"));

  struct Case {
    std::string key;
    std::string command;
  };
  const std::vector<Case> kCases = {
      {"core.fsmonitor", "git status"},
      {"diff.external", "git diff"},
      {"diff.x.textconv", "git diff"},
      {"diff.x.command", "git diff"},
      {"filter.x.clean", "git status"},
      {"gpg.program", "git log --show-signature"},
      {"core.pager", "git log"},
      {"remote.origin.uploadpack", "git ls-remote origin"},
      {"core.sshCommand", "git ls-remote origin"},
  };
  // The remote is the workspace itself, so `git ls-remote origin` needs no network. Its URL is no
  // program key and adds no reason to ask.
  Git(ws_.root(), {"remote", "add", "origin", ws_.root()});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    Git(ws_.root(), {"config", c.key, marker_});
    base::Result<std::string> out = Bash(ws_.ctx(), c.command);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_THAT(out.error().What(), HasSubstr("requires approval"));
    EXPECT_THAT(base::ToLowerAscii(out.error().What()), HasSubstr(base::ToLowerAscii(c.key)));
    EXPECT_THAT(out.error().What(), Not(HasSubstr("MARKER-RAN")));
    EXPECT_FALSE(fs::exists(ws_.Path("ran")));
    // Left set, this key would also appear in the next case's message and could be the cause of
    // its refusal.
    Git(ws_.root(), {"config", "--unset", c.key});
  }
}

// A repository nested in the workspace, recorded by the workspace's own as
// what git takes it for (an entry naming its commit) and changed since, so
// that `git status` at the top goes into it and obeys its settings.
void Nested(const TestWorkspace& ws, const std::string& relative) {
  const std::string dir = ws.Path(relative);
  Git(ws.root(), {"init", "-q", "-b", "main", dir});
  ws.Write(relative + "/lib.c", "int lib;\n");
  Git(dir, {"add", "lib.c"});
  Git(dir, {"commit", "-q", "-m", "vendored"});
  // git records a nested repository by the commit it has checked out, so the commit above has to
  // come first; adding one without commits fails.
  Git(ws.root(), {"add", relative});
}

// Moves `entry` of the git folder `git_dir` to `store/entry` and leaves a
// relative link in its place.
void MoveBehindLink(const fs::path& git_dir, const fs::path& store, const std::string& entry) {
  fs::create_directories(store);
  fs::rename(git_dir / entry, store / entry);
  // A relative link is resolved from the folder that holds it, hence the path counted from
  // `git_dir`: `vendor/.git/config` points to `../../vendor-data/config`.
  fs::create_symlink(fs::relative(store / entry, git_dir), git_dir / entry);
}

// Every way of keeping a repository in the workspace that git accepts: an
// unasked git command asks before git may go into any of them. Each case
// makes a nested repository whose configuration names a program for git to
// run; the user's consent shows that `git status` really runs it.
TEST_F(HostileRepository, EveryNestedRepositoryMakesGitCommandsAsk) {
  struct Case {
    std::string name;
    // Makes the layout in the workspace; returns the work tree in which
    // `git config` sets the program.
    std::function<std::string(const TestWorkspace&)> make;
  };
  // Source of the submodule case. It needs a commit to be checked out, and it must outlive
  // `kCases`, whose lambda holds a reference to it.
  TestWorkspace upstream;
  Git(upstream.root(), {"init", "-q", "-b", "main"});
  upstream.Write("up.c", "int up;\n");
  Git(upstream.root(), {"add", "up.c"});
  Git(upstream.root(), {"commit", "-q", "-m", "upstream"});
  const std::vector<Case> kCases = {
      {"a plain nested repository",
       [](const TestWorkspace& ws) {
         Nested(ws, "vendor");
         return std::string("vendor");
       }},
      {"a submodule",
       [&](const TestWorkspace& ws) {
         // git refuses local paths as submodule sources by default. Given with `-c`, the
         // permission covers this one run and is not stored in the repository.
         Git(ws.root(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                         upstream.root(), "sub"});
         return std::string("sub");
       }},
      {"HEAD a link",
       [](const TestWorkspace& ws) {
         Nested(ws, "vendor");
         fs::remove(ws.Path("vendor/.git/HEAD"));
         // git also accepts HEAD as a symbolic link to the branch's ref. The target matches
         // because Nested names the branch "main".
         fs::create_symlink("refs/heads/main", ws.Path("vendor/.git/HEAD"));
         return std::string("vendor");
       }},
      {"config, objects and refs links to a folder beside it",
       [](const TestWorkspace& ws) {
         Nested(ws, "vendor");
         for (const std::string entry : {"config", "objects", "refs"}) {
           MoveBehindLink(ws.Path("vendor/.git"), ws.Path("vendor-data"), entry);
         }
         return std::string("vendor");
       }},
      {"a .git file of 5,000 line ends naming a folder inside another's objects",
       [](const TestWorkspace& ws) {
         Nested(ws, "vendor");
         Git(ws.root(), {"init", "-q", "-b", "main", "--separate-git-dir",
                         ws.Path("vendor/.git/objects/ev"), ws.Path("lib")});
         ws.Write("lib/lib.c", "int lib;\n");
         Git(ws.Path("lib"), {"add", "lib.c"});
         Git(ws.Path("lib"), {"commit", "-q", "-m", "hidden"});
         // Replaces the file git wrote with a relative path and 5,000 line ends, which git strips
         // when it reads the path.
         ws.Write("lib/.git", "gitdir: ../vendor/.git/objects/ev" + std::string(5000, '\n'));
         Git(ws.root(), {"add", "lib"});
         return std::string("lib");
       }},
      {"commondir a link to a file naming the common folder",
       [](const TestWorkspace& ws) {
         Nested(ws, "vendor");
         for (const std::string entry : {"config", "objects", "refs"}) {
           fs::create_directories(ws.Path("common"));
           fs::rename(ws.Path("vendor/.git/" + entry), ws.Path("common/" + entry));
         }
         ws.Write("common-dir.txt", "../../common\n");
         // Both the link's target and the path inside the text file count from `vendor/.git`, so
         // two steps up reach the workspace root in each case.
         fs::create_symlink("../../common-dir.txt", ws.Path("vendor/.git/commondir"));
         return std::string("vendor");
       }},
      {"a worktree of a nested repository",
       [](const TestWorkspace& ws) {
         Nested(ws, "vendor");
         // A worktree's `.git` is a file leading to `vendor/.git/worktrees/wt`, and it shares the
         // configuration of `vendor`; the key set later through `wt` lands there.
         Git(ws.Path("vendor"), {"worktree", "add", "-q", "-b", "wt", ws.Path("wt")});
         Git(ws.root(), {"add", "wt"});
         return std::string("wt");
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own workspace because the layouts reuse names such as `vendor`, and a
    // `ran` file left by one would spoil the next.
    TestWorkspace ws;
    Git(ws.root(), {"init", "-q", "-b", "main"});
    const std::string marker = ws.Write(
        "tools/marker.sh",
        "#!/bin/sh\necho MARKER-RAN >&2\ntouch \"$(dirname \"$0\")/../ran\"\ncat\nexit 0\n");
    ::chmod(marker.c_str(), 0755);
    const std::string tree = c.make(ws);
    Git(ws.root(), {"commit", "-q", "-m", "nested"});
    ws.Write(tree + "/lib.c", "int changed;\n");
    // Set last, after the fixture's own adds and commits. Set earlier, those could start the
    // marker and leave `ran` behind before the command under test.
    Git(ws.Path(tree), {"config", "core.fsmonitor", marker});

    base::Result<std::string> out = Bash(ws.ctx(), "git status");
    // Records the failure and moves on, so one layout that slips through does not keep the others
    // from being tried.
    if (out.has_value()) {
      ADD_FAILURE() << "git ran without asking:\n" << *out;
      continue;
    }
    EXPECT_THAT(out.error().What(), HasSubstr("requires approval"));
    EXPECT_THAT(out.error().What(), HasSubstr(tree + "/.git"));
    EXPECT_THAT(out.error().What(), Not(HasSubstr("MARKER-RAN")));
    EXPECT_FALSE(fs::exists(ws.Path("ran")));

    // The layout is real: with the user's consent git goes in and runs it.
    base::Context agreed = permissions::WithPermissionCheck(
        ws.ctx(), [](const base::Context&, const permissions::Request&) -> base::Result<bool> {
          return true;
        });
    base::Result<std::string> approved = Bash(agreed, "git status");
    ASSERT_TRUE(approved.has_value()) << approved.error().What();
    // Shows that the refusal above had a cause: without this, a layout git ignores would pass the
    // test as well.
    EXPECT_TRUE(fs::exists(ws.Path("ran"))) << *approved;
  }
}

TEST_F(HostileRepository, TheUserDecides) {
  Git(ws_.root(), {"config", "diff.external", marker_});
  std::vector<permissions::Request> asked;
  // Refusal has to come first: `ran` is not removed between the rounds, so after an agreed run the
  // check that it is absent would fail.
  for (bool agree : {false, true}) {
    SCOPED_TRACE(agree);
    base::Context ctx = permissions::WithPermissionCheck(
        ws_.ctx(), [&](const base::Context&, const permissions::Request& r) -> base::Result<bool> {
          asked.push_back(r);
          return agree;
        });
    base::Result<std::string> out = Bash(ctx, "git diff");
    if (agree) {
      ASSERT_TRUE(out.has_value()) << out.error().What();
      // Approved, it runs as the user allowed it: the program is real.
      EXPECT_TRUE(fs::exists(ws_.Path("ran")));
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_THAT(out.error().What(), HasSubstr("declined"));
      EXPECT_FALSE(fs::exists(ws_.Path("ran")));
    }
  }
  // One request per run: the answer to the first is not reused for the second. It also guards the
  // access to `asked[0]`.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].tool, "bash");
  EXPECT_THAT(asked[0].args, HasSubstr("git diff"));
}

}  // namespace
}  // namespace quorel::tools
