/*
 * Checks the glob matcher with a table and runs both tools on a real folder tree. SearchFixture
 * writes the tree and selects the stage of GrepTool that answers by changing PATH: default
 * settings inherit the environment, Only({"grep"}) hides rg, and Only({}) leaves just the own
 * walk. The tests with default settings therefore need rg and grep installed. Nearly every file
 * contains "needle", so a missing hit shows that a rule kept the file out.
 */
#include "internal/tools/files/search_tools.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using testing::Args;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestWorkspace;

TEST(MatchGlobPathTest, Table) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool want;
  };
  // The last row has five "**" against 26 segments. The memo limits it to (6 + 1) * (26 + 1) = 189
  // states, where plain backtracking would try far more paths.
  const Case kCases[] = {
      {"*.go", "main.go", true},
      {"*.go", "sub/main.go", false},
      {"**/*.go", "main.go", true},
      {"**/*.go", "a/b/c/main.go", true},
      {"src/**", "src", true},
      {"src/**", "src/a/b", true},
      {"src/**/x.txt", "src/x.txt", true},
      {"src/**/x.txt", "other/x.txt", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*x", "*x", true},
      {"[", "[", false},  // malformed
      {"ok/[", "ok/x", false},
      {"Файл*", "Файлы.txt", true},
      {"?", "ж", true},
      {"*.GO", "main.go", false},
      {"**", "", true},
      {"**/**/**/**/**/z", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MatchGlobPath(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
  }
}

// A workspace with nested folders, a CRLF file, non-UTF-8 bytes, Cyrillic
// names, skipped folders, protected files and links inside and outside.
class SearchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.Write("main.go", "package main\n// needle in main\n");
    ws_.Write("src/deep/lib.go", "package deep\nfunc Needle() {}\n// needle deep\n");
    ws_.Write("src/crlf.txt", "first\r\nneedle crlf\r\n");
    // 0xe9 and 0xff are not valid UTF-8 here, so this file shows that hits keep their raw bytes.
    ws_.Write("src/latin1.txt", "caf\xe9 needle \xff\n");
    ws_.Write("документы/заметка.md", "иголка needle\n");
    ws_.Write("build/out.txt", "needle in build\n");
    ws_.Write("node_modules/pkg/index.js", "needle in deps\n");
    ws_.Write(".quorel/smtp.json", "{\"password\": \"needle-secret\"}\n");
    ws_.Write(".quorel/memory/notes.md", "needle note\n");
    ws_.Write("quorel-diag.json", "needle-diag\n");
    outside_.Write("secret.txt", "needle outside\n");
    // Three kinds of link: one leaves the workspace, one leads to a protected file inside it, and
    // one leads to an ordinary file. Only the last may produce hits.
    fs::create_symlink(outside_.path() / "secret.txt", ws_.Path("src/outside-link.txt"));
    fs::create_symlink(ws_.Path(".quorel/smtp.json"), ws_.Path("src/smtp-link.txt"));
    fs::create_symlink(ws_.Path("main.go"), ws_.Path("src/main-link.go"));
  }

  // An environment whose PATH holds only the given programs.
  std::vector<std::string> PathWith(std::initializer_list<std::string_view> programs) {
    // A new folder for each call, so a test can build several environments without their links
    // colliding.
    fs::path bin = bin_.path() / fmt::format("bin{}", ++bins_);
    fs::create_directories(bin);
    for (std::string_view program : programs) {
      // Looks the program up on the test's own PATH. A missing one is recorded as a failure, and
      // the test goes on without the link.
      auto found = base::LookPath(program);
      EXPECT_TRUE(found) << program;
      if (found) fs::create_symlink(*found, bin / program);
    }
    // Replaces PATH only; the other variables are passed on, so the programs otherwise run as
    // usual.
    return base::EnvSet(base::Environ(), "PATH", bin.string());
  }

  SearchSettings Only(std::initializer_list<std::string_view> programs) {
    SearchSettings settings;
    settings.env = PathWith(programs);
    return settings;
  }

  TestWorkspace ws_;
  base::testing::TempDir outside_;
  base::testing::TempDir bin_;
  int bins_ = 0;
};

TEST_F(SearchFixture, RipgrepFindsHitsButNoProtectedFiles) {
  auto out = GrepTool(ws_.ctx(), Args({{"pattern", "needle"}}));
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_THAT(*out, StartsWith("```\n"));
  // The programs are given the absolute root and print absolute paths, unlike the own walk, whose
  // hits are relative to the root.
  EXPECT_THAT(*out, HasSubstr(ws_.Path("src/deep/lib.go") + ":3:// needle deep"));
  EXPECT_THAT(*out, HasSubstr(ws_.Path("документы/заметка.md") + ":1:иголка needle"));
  EXPECT_THAT(*out, HasSubstr("needle crlf"));
  // One marker for each way of being kept out: a state folder secret, a link leading outside, a
  // protected base name, and an ordinary note that is hidden because its whole folder is excluded.
  for (std::string_view hidden :
       {"needle-secret", "needle outside", "needle-diag", "needle note"}) {
    EXPECT_THAT(*out, Not(HasSubstr(hidden)));
  }
}

TEST_F(SearchFixture, RipgrepAppliesTheGlob) {
  auto out = GrepTool(ws_.ctx(), Args({{"pattern", "needle"}, {"glob", "*.go"}}));
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, HasSubstr("lib.go"));
  EXPECT_THAT(*out, Not(HasSubstr("crlf")));
}

TEST_F(SearchFixture, SearchInsideTheStateFolderSkipsItsSecrets) {
  // Runs the same search through each stage. Only the secret is asserted, because the stages
  // differ on the rest: the own walk passes over the whole folder, while the programs work with
  // file globs.
  for (const SearchSettings& settings : {SearchSettings{}, Only({"grep"}), Only({})}) {
    auto out = GrepTool(ws_.ctx(), Args({{"pattern", "needle"}, {"path", ".quorel"}}), settings);
    ASSERT_TRUE(out);
    EXPECT_THAT(*out, Not(HasSubstr("needle-secret")));
  }
}

TEST_F(SearchFixture, WithoutRipgrepGrepAnswersWithoutTheGlob) {
  auto out = GrepTool(ws_.ctx(), Args({{"pattern", "needle"}, {"glob", "*.go"}}), Only({"grep"}));
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_THAT(*out, StartsWith("```\n"));
  EXPECT_THAT(*out, HasSubstr("needle crlf"));  // the glob is not passed to grep
  EXPECT_THAT(*out, HasSubstr(ws_.Path("src/deep/lib.go") + ":3:// needle deep"));
  for (std::string_view hidden :
       {"needle-secret", "needle outside", "needle-diag", "needle note"}) {
    EXPECT_THAT(*out, Not(HasSubstr(hidden)));
  }
}

TEST_F(SearchFixture, OwnSearchWhenNoProgramIsInstalled) {
  auto out = GrepTool(ws_.ctx(), Args({{"pattern", "needle"}}), Only({}));
  ASSERT_TRUE(out) << out.error().What();
  // The full text fixes the order as well as the hits: names are sorted by bytes, which puts
  // Cyrillic after ASCII. It also shows that the carriage return is gone from the CRLF line and
  // that a link's hit carries the link's own name.
  EXPECT_EQ(*out,
            "```\n"
            "main.go:2: // needle in main\n"
            "src/crlf.txt:2: needle crlf\n"
            "src/deep/lib.go:3: // needle deep\n"
            "src/latin1.txt:1: caf\xe9 needle \xff\n"
            "src/main-link.go:2: // needle in main\n"
            "документы/заметка.md:1: иголка needle\n"
            "```");
}

TEST_F(SearchFixture, OwnSearchGlobHasNoImplicitDepth) {
  auto top = GrepTool(ws_.ctx(), Args({{"pattern", "needle"}, {"glob", "*.go"}}), Only({}));
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, "```\nmain.go:2: // needle in main\n```");
  auto all = GrepTool(ws_.ctx(), Args({{"pattern", "(?i)NEEDLE"}, {"glob", "**/*.go"}}), Only({}));
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, HasSubstr("src/deep/lib.go:2: func Needle() {}"));
}

// The walk hands its root to the visitor first, and "build" is on the skip list, so nothing below
// it is read.
TEST_F(SearchFixture, OwnSearchStartedInASkippedFolderFindsNothing) {
  auto out = GrepTool(ws_.ctx(), Args({{"pattern", "needle"}, {"path", "build"}}), Only({}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "No matches found");
}

TEST_F(SearchFixture, NoMatchRunsTheWholeChain) {
  // Exit code 1 does not end the chain, so with the default settings rg and grep both come up
  // empty and the own walk gives the final answer.
  for (const SearchSettings& settings : {SearchSettings{}, Only({"grep"}), Only({})}) {
    auto out = GrepTool(ws_.ctx(), Args({{"pattern", "absent-everywhere"}}), settings);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "No matches found");
  }
}

TEST_F(SearchFixture, InvalidPatternReportsTheSecondProgramsError) {
  auto out = GrepTool(ws_.ctx(), Args({{"pattern", "["}}));
  ASSERT_TRUE(out);
  // "[" is invalid for all three stages. RE2 produces nothing, so the message is built from grep's
  // exit status and error output.
  EXPECT_THAT(*out, StartsWith("Search error: exit status 2\ngrep: "));
  auto none = GrepTool(ws_.ctx(), Args({{"pattern", "["}}), Only({}));
  ASSERT_TRUE(none);
  // Without any program the failure to start grep is reported, as there is no exit status to show.
  EXPECT_THAT(*none, StartsWith("Search error: exec: \"grep\": executable file not found"));
}

TEST_F(SearchFixture, EndedCallIsATimeOut) {
  // Cancelling beforehand makes the outcome independent of how fast the machine is.
  auto [ctx, cancel] = base::WithCancel(ws_.ctx());
  cancel();
  for (const SearchSettings& settings : {SearchSettings{}, Only({})}) {
    auto grep = GrepTool(ctx, Args({{"pattern", "needle"}}), settings);
    ASSERT_TRUE(grep);
    EXPECT_EQ(*grep, "Search timed out");
  }
  auto glob = GlobTool(ctx, Args({{"pattern", "**"}}));
  ASSERT_TRUE(glob);
  EXPECT_EQ(*glob, "Search timed out");
  SearchSettings instant;
  // Reaches the same answer through the tool's own limit, with a caller's context that is still
  // live.
  instant.timeout = base::Duration::zero();
  auto zero = GlobTool(ws_.ctx(), Args({{"pattern", "**"}}), instant);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, "Search timed out");
}

TEST_F(SearchFixture, GlobRules) {
  struct Case {
    nlohmann::json args;
    std::string want;
  };
  // Glob shows names and not contents, so protected .json files are listed. In "src" the two .txt
  // links are missing because their targets are refused, while main-link.go stays. The backslash
  // row relies on the change to slashes.
  const Case kCases[] = {
      {{{"pattern", "*.go"}}, "```\n" + ws_.Path("main.go") + "\n```"},
      {{{"pattern", "**/*.go"}},
       "```\n" + ws_.Path("main.go") + "\n" + ws_.Path("src/deep/lib.go") + "\n" +
           ws_.Path("src/main-link.go") + "\n```"},
      {{{"pattern", "**/*.json"}},
       "```\n" + ws_.Path(".quorel/smtp.json") + "\n" + ws_.Path("quorel-diag.json") + "\n```"},
      {{{"pattern", "**/*.txt"}, {"path", "src"}},
       "```\n" + ws_.Path("src/crlf.txt") + "\n" + ws_.Path("src/latin1.txt") + "\n```"},
      {{{"pattern", "документы\\*.md"}}, "```\n" + ws_.Path("документы/заметка.md") + "\n```"},
      {{{"pattern", "**/index.js"}}, "No files found"},
      {{{"pattern", ""}}, "pattern is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.dump());
    auto out = GlobTool(ws_.ctx(), Args(c.args));
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(*out, c.want);
  }
  // A refused path is an error result, unlike an empty pattern, which is answered with ordinary
  // text.
  auto refused = GlobTool(ws_.ctx(), Args({{"pattern", "*"}, {"path", "/etc"}}));
  ASSERT_FALSE(refused);
}

TEST(GlobToolTest, ListsAtMostAHundred) {
  TestWorkspace ws;
  // Padding to three digits makes the sorted order numeric: of f000 to f149 the first 100 end at
  // f099, leaving 150 - 100 = 50 for the last line.
  for (int i = 0; i < 150; ++i) ws.Write(fmt::format("f{:03}.txt", i), "");
  auto out = GlobTool(ws.ctx(), Args({{"pattern", "*.txt"}}));
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, StartsWith("```\n" + ws.Path("f000.txt") + "\n"));
  EXPECT_THAT(*out, ::testing::EndsWith(ws.Path("f099.txt") + "\n... and 50 more\n```"));
}

}  // namespace
}  // namespace quorel::tools
