/*
 * Tests the map from its parts up to the whole tool: the Go declaration reader and the line
 * patterns on small sources, then RepoMapTool on workspaces written to disk. The fixture's tree
 * mixes files the map shows with files it must leave out; its output is compared in full once and
 * then by substrings for the arguments. Tests with their own workspaces cover failures, links and
 * the byte budgets.
 */
#include "internal/tools/files/repo_map.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/tools/files/go_decls.h"
#include "internal/tools/files/go_syntax.h"
#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using testing::Args;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestWorkspace;

// Imports, constants, variables and function results must leave no trace, and each member of a
// type group gets its own line.
TEST(GoDeclarationSignaturesTest, Declarations) {
  constexpr std::string_view kSource = R"go(// Package reg keeps tools.
package reg

import (
	"fmt"
	"strings"
)

const limit = 10

var (
	a = map[string]int{"x": 1}
	b = func() int { return 1 }()
)

type Registry struct {
	mu    sync.Mutex
	tools map[string]Tool
}

type (
	Tool interface{ Name() string }
	ID   = string
	Pair[K comparable, V any] struct{ k K; v V }
	Grid [4][4]int
	Fn   func(int) error
)

func New(names []string, opts ...Option) *Registry { return nil }

func (r *Registry) Add(name string, t Tool, extra map[string][]byte) error {
	if r == nil {
		return fmt.Errorf("nil")
	}
	return nil
}

func (Registry) Len() int { return 0 }

func (p *Pair[K, V]) Key() K { return p.k }

func Map[T, U any](xs []T, f func(T) U) []U { return nil }

func Chans(in <-chan int, out chan<- string, arr [N]byte, q pkg.Type, s struct{ x int }) {}

func Grouped(a, b int, c string, cb func(a int) (int, error)) {}

func Unnamed(int, string, *bytes.Buffer) {}

func Generic(m List[int], n Tree[K, V], iface interface{ M() }, p (int)) {}

func Long(aaaaaaaaaa, bbbbbbbbbb, cccccccccc, dddddddddd int, eeeeeeeeee string) {}
)go";
  auto sigs = GoDeclarationSignatures(kSource);
  ASSERT_TRUE(sigs);
  // In parameters, empty brackets and lists of type arguments shrink to "[…]", while "[N]" and
  // "List[int]" stay; channel types become "…". The parameters of Long are cut at 60 characters:
  // everything up to the last name takes 52, which leaves room for eight of its ten letters.
  EXPECT_THAT(
      *sigs,
      ElementsAre("package reg", "struct Registry", "interface Tool", "type ID", "struct Pair",
                  "type Grid", "type Fn", "func New(names […]string, opts …Option)",
                  "func (*Registry) Add(name string, t Tool, extra map[string][…]byte)",
                  "func (Registry) Len()", "func (*Pair[…]) Key()", "func Map(xs […]T, f func(…))",
                  "func Chans(in …, out …, arr [N]byte, q pkg.Type, s struct{…})",
                  "func Grouped(a, b int, c string, cb func(…))",
                  "func Unnamed(int, string, *bytes.Buffer)",
                  "func Generic(m List[int], n Tree[…], iface interface{}, p (int))",
                  "func Long(aaaaaaaaaa, bbbbbbbbbb, cccccccccc, dddddddddd int, eeeeeeee…)"));
}

TEST(GoDeclarationSignaturesTest, OnlyAPackageClause) {
  auto sigs = GoDeclarationSignatures("package solo\n");
  ASSERT_TRUE(sigs);
  EXPECT_THAT(*sigs, ElementsAre("package solo"));
  // Source without a package clause, or with a declaration that does not parse, gives no result at
  // all, not the part read before the error.
  EXPECT_FALSE(GoDeclarationSignatures("func f() {}\n"));
  EXPECT_FALSE(GoDeclarationSignatures("package p\nfunc f( {\n"));
}

TEST(IsTestFileTest, Table) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // "Foo_TEST.go" and "Foo_TEST.py" differ because only the Go suffix depends on case;
  // "contest.go" shows that the underscore counts.
  const Case kCases[] = {
      {"foo_test.go", true}, {"test_foo.py", true},  {"a.spec.ts", true},
      {"a.test.js", true},   {"Foo_TEST.go", false}, {"Foo_TEST.py", true},
      {"TEST_x.rb", true},   {"contest.go", false},  {"main.go", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsTestFile(c.name), c.want) << c.name;
}

TEST(ScanSignaturesTest, PatternLanguages) {
  TestWorkspace ws;
  struct Case {
    std::string file;
    std::string content;
    std::vector<std::string> want;
  };
  // One byte over the bound on parameters, so 50 letters and an ellipsis are expected.
  const std::string params51(51, 'p');
  // In a.c the "else if" line matches the function pattern but is dropped for its name, and the
  // second main is a repeat. The open braces do no harm, since each line is matched by itself.
  const std::vector<Case> kCases = {
      {"a.c",
       "int main(int argc, char** argv) {\n  else if (x) {\nstatic void helper(void) {\n"
       "struct point {\nint main(int argc, char** argv) {\n",
       {"main(int argc, char** argv)", "helper(void)", "type point"}},
      {"a.ts",
       "export const f = async (a, b) => a\nconst g = x => x\nexport class Foo extends Bar {\n"
       "interface Shape {\nfunction* gen(n: number) {\n",
       {"f(a, b)", "g()", "type Foo", "type Shape", "gen(n: number)"}},
      {"a.py",
       "class A(Base):\n    async def run(self, x):\n" + std::string("def long(") + params51 +
           "):\n",
       {"type A", "run(self, x)", "long(" + params51.substr(0, 50) + "…)"}},
      {"a.sh", "function deploy() {\nbuild() {\n", {"deploy()", "build()"}},
      {"a.rs",
       "pub async fn serve(addr: &str) -> Result<()> {\npub trait Handler {\n",
       {"serve(addr: &str)", "type Handler"}},
      {"crlf.java",
       "public class Main {\r\n  public Main(int x) {\r\n",
       {"type Main", "Main(int x)"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string path = ws.Write(c.file, c.content);
    // Keeps the dot, as the pattern table's keys do.
    std::string ext = fs::path(c.file).extension().string();
    ScanResult scan = ScanSignatures(ext, path);
    EXPECT_FALSE(scan.error);
    EXPECT_EQ(scan.signatures, c.want);
  }
}

// A small tree of Go, TypeScript and C++ sources with the folders and files
// the map leaves out.
class RepoMapFixture : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each one starts from a freshly written tree.
  void SetUp() override {
    ws_.Write("go.mod", "module example.com/x\n");
    ws_.Write("cmd/app/main.go",
              "package main\n\nfunc main() {}\n\nfunc run(args []string) error { return nil }\n");
    ws_.Write(
        "internal/store/store.go",
        "package store\n\ntype Store struct{}\n\nfunc (s *Store) Get(key string) ([]byte, error) "
        "{ return nil, nil }\n");
    // Left out by its name unless include_tests is set.
    ws_.Write("internal/store/store_test.go", "package store\n\nfunc TestGet(t *testing.T) {}\n");
    // Does not parse, so the whole file must be missing from the map, its package line included.
    ws_.Write("internal/broken/broken.go", "package broken\n\nfunc oops( {\n");
    ws_.Write("web/src/app.ts",
              "export function start(port: number) {\n}\nexport interface Config {\n}\n");
    ws_.Write("web/src/app.spec.ts", "function specHelper() {\n}\n");
    // The name Run follows "::" and not white space, so the function pattern does not match and
    // only the class is listed.
    ws_.Write("native/engine.cpp",
              "namespace x {\nclass Engine {\n};\nint Engine::Run(int n) {\n}\n");
    ws_.Write("native/engine.h", "struct Options {\n};\n");
    ws_.Write("node_modules/dep/index.js", "function dep() {\n}\n");
    ws_.Write(".quorel/tool.py", "def hidden():\n");
    // The folder "d" is four levels down, the last that the default depth allows; "e" below it is
    // the fifth and is skipped.
    ws_.Write("a/b/c/d/deep.py", "def four_down():\n    pass\n");
    ws_.Write("a/b/c/d/e/deeper.py", "def five_down():\n    pass\n");
  }
  TestWorkspace ws_;
};

TEST_F(RepoMapFixture, MapsTheWorkspaceRoot) {
  auto out = RepoMapTool(ws_.ctx(), "{}");
  ASSERT_TRUE(out) << out.error().What();
  // Files come in path order with a blank line between them, whatever the order in which they were
  // written.
  std::string want =
      "```\n"
      "a/b/c/d/deep.py:\n  four_down()\n"
      "\ncmd/app/main.go:\n  package main\n  func main()\n  func run(args […]string)\n"
      "\ninternal/store/store.go:\n  package store\n  struct Store\n  func (*Store) Get(key "
      "string)\n"
      "\nnative/engine.cpp:\n  type Engine\n"
      "\nnative/engine.h:\n  type Options\n"
      "\nweb/src/app.ts:\n  start(port: number)\n  type Config\n"
      "```";
  EXPECT_EQ(*out, want);
}

TEST_F(RepoMapFixture, ArgumentsAndFolders) {
  struct Case {
    nlohmann::json args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // With depth 1, "native" is still entered but "cmd/app" and "web/src" are two levels down. Depth
  // 0 stands for the default of 4. With a path, headings are relative to that folder, hence
  // "src/app.ts:".
  const Case kCases[] = {
      {{{"depth", 1}}, {"native/engine.h:"}, {"main.go", "app.ts", "deep.py"}},
      {{{"depth", 5}}, {"deeper.py", "five_down()"}, {}},
      {{{"include_tests", true}},
       {"store_test.go", "func TestGet(t *testing.T)", "app.spec.ts"},
       {}},
      {{{"path", "web"}}, {"src/app.ts:"}, {"engine"}},
      {{{"depth", 0}}, {"deep.py"}, {"deeper.py", "node_modules", "hidden", "index.js"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.dump());
    auto out = RepoMapTool(ws_.ctx(), Args(c.args));
    ASSERT_TRUE(out) << out.error().What();
    for (const std::string& s : c.present) EXPECT_THAT(*out, HasSubstr(s));
    for (const std::string& s : c.absent) EXPECT_THAT(*out, Not(HasSubstr(s)));
  }
  // An ignored folder stays ignored even when it is named as the starting point, and the result is
  // the plain message, not an error.
  for (std::string_view folder : {"node_modules", ".quorel"}) {
    auto out = RepoMapTool(ws_.ctx(), Args({{"path", folder}}));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "No code symbols found (empty or not a source tree).");
  }
}

TEST(RepoMapToolTest, Failures) {
  // This message needs both an empty path and a context without a workspace.
  auto none = RepoMapTool(base::Context::Background(), "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "repo_map: workspace not configured");
  TestWorkspace ws;
  auto outside = RepoMapTool(ws.ctx(), Args({{"path", "/usr"}}));
  ASSERT_FALSE(outside);
  // A depth that is not a number must fail the call, not fall back to the default.
  auto bad = RepoMapTool(ws.ctx(), Args({{"depth", "deep"}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), ::testing::StartsWith("invalid args: "));
}

TEST(RepoMapToolTest, LinkedFilesAreConfinedLikeAnyPath) {
  TestWorkspace ws;
  base::testing::TempDir outside;
  outside.Write("secret.py", "def outside_secret():\n    pass\n");
  ws.Write("src/own.py", "def own_function():\n    pass\n");
  // Three links: a file outside the workspace, a file inside it, and a folder outside it. The
  // outer ones must vanish without failing the call, while the inner one is listed beside its
  // target, under its own name.
  fs::create_symlink(outside.path() / "secret.py", ws.Path("src/leak.py"));
  fs::create_symlink(ws.Path("src/own.py"), ws.Path("src/alias.py"));
  fs::create_symlink(outside.path(), ws.Path("linked_folder"));
  auto out = RepoMapTool(ws.ctx(), "{}");
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_THAT(*out, Not(HasSubstr("outside_secret")));
  EXPECT_THAT(*out, Not(HasSubstr("leak.py")));
  EXPECT_THAT(*out, HasSubstr("src/alias.py:\n  own_function()"));
  EXPECT_THAT(*out, HasSubstr("src/own.py:\n  own_function()"));
}

TEST(RepoMapToolTest, Budgets) {
  TestWorkspace ws;
  // 200 files: 180 are collected in walk order, the first 60 by path listed.
  for (int i = 0; i < 200; ++i) {
    std::string body;
    // The signatures must differ within a file, since repeats are dropped and the file's budget
    // would then never be reached.
    for (int k = 0; k < 12; ++k)
      body += fmt::format("def function_number_{}_{}(argument):\n", i, k);
    // Padding to three digits makes path order the same as number order, so the files listed are
    // m000 to m059.
    ws.Write(fmt::format("m{:03}.py", i), body);
  }
  auto out = RepoMapTool(ws.ctx(), "{}");
  ASSERT_TRUE(out);
  size_t signature_bytes = 0;
  size_t files = 0;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The line already holds its two leading spaces, so adding the line feed gives the same count
    // that the listing charges to its budgets.
    if (line.starts_with("  ")) signature_bytes += line.size() + 1;
    if (line.ends_with(".py:")) ++files;
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  EXPECT_LE(signature_bytes, kRepoMapMaxTotal);
  // The first ten files use 6 × 32 = 192 bytes each and the next twenty 6 × 33 = 198, together
  // 5880. Three more lines of 33 bytes make 5979, and a fourth would pass 6000. The unused rest is
  // smaller than one line, well within the 60 allowed here.
  EXPECT_GT(signature_bytes, kRepoMapMaxTotal - 60);
  EXPECT_THAT(*out, HasSubstr("m000.py:\n  function_number_0_0(argument)\n"));
  // Each file shows what fits in 200 bytes: six of its twelve lines.
  EXPECT_THAT(*out, HasSubstr("function_number_0_5(argument)\n\nm001.py:"));
  // Past the total budget, files still get their header line.
  EXPECT_THAT(*out, HasSubstr("\n\nm058.py:\n\nm059.py:\n```"));
  // Counts headings, so files that show no signatures are included.
  EXPECT_LE(files, kRepoMapMaxFiles);
}

}  // namespace
}  // namespace quorel::tools
