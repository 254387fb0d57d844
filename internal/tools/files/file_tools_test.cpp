/*
 * Runs the workspace file tools on real files and pins the exact texts and errors they return. A
 * typical test fills a TestWorkspace, calls a tool with JSON arguments built by Args, then
 * compares the returned text and, for tools that change files, the state left on disk. Each tool
 * test builds its own workspace, so the tests need no order among themselves, but steps inside one
 * test often build on what earlier steps left. Refused paths are recognised by the kind of the
 * error, other failures by their message.
 */
#include "internal/tools/files/file_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using testing::Args;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestWorkspace;

// Lines "line 1" ... "line n", each ending with a line feed.
std::string NumberedLines(int n, std::string_view eol = "\n") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("line {}{}", i, eol);
  return out;
}

// The mask 07777 drops the file type that stat also stores in st_mode, so the result compares
// directly with 0644 or 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ReadToolTest, SmallFileWholeInFence) {
  TestWorkspace ws;
  // One CRLF line, one LF line and a last line with no line end: the result has plain line feeds,
  // with one added before the closing fence.
  ws.Write("a.txt", "one\r\ntwo\nthree");
  auto out = ReadTool(ws.ctx(), Args({{"path", ws.Path("a.txt")}}));
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, "```\none\ntwo\nthree\n```");
}

TEST(ReadToolTest, RelativePathIsTakenInTheWorkspace) {
  TestWorkspace ws;
  ws.Write("dir/a.txt", "x\n");
  auto out = ReadTool(ws.ctx(), Args({{"path", "dir/a.txt"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "```\nx\n```");
}

TEST(ReadToolTest, OutlineThreshold) {
  TestWorkspace ws;
  // 500 lines equal kReadOutlineThreshold and 501 are one more, which pins the comparison as
  // strictly greater.
  ws.Write("500.txt", NumberedLines(500));
  ws.Write("501.txt", NumberedLines(501));
  auto whole = ReadTool(ws.ctx(), Args({{"path", ws.Path("500.txt")}}));
  ASSERT_TRUE(whole);
  EXPECT_THAT(*whole, StartsWith("```\nline 1\n"));
  EXPECT_THAT(*whole, EndsWith("line 500\n```"));
  auto outline = ReadTool(ws.ctx(), Args({{"path", ws.Path("501.txt")}}));
  ASSERT_TRUE(outline);
  EXPECT_THAT(*outline, StartsWith("Файл: 501 строк.\n\nНачало файла:\n```\nline 1\n"));
}

TEST(ReadToolTest, OutlineOfAHugeFileCoversTheFirst5001Lines) {
  TestWorkspace ws;
  std::string text;
  // Every 1000th line is an indented func. Reading stops at kReadMaxLines, so the outline counts
  // 5001 lines instead of 10000 and F6000 to F10000 do not appear in it.
  for (int i = 1; i <= 10000; ++i) {
    text += i % 1000 == 0 ? fmt::format("  func F{}() {{}}\n", i) : fmt::format("line {}\n", i);
  }
  ws.Write("big.go", text);
  auto out = ReadTool(ws.ctx(), Args({{"path", ws.Path("big.go")}}));
  ASSERT_TRUE(out);
  std::string want_tail;
  for (int i = 4982; i <= 5001; ++i) {
    want_tail +=
        i % 1000 == 0 ? fmt::format("  func F{}() {{}}\n", i) : fmt::format("line {}\n", i);
  }
  std::string want_head;
  for (int i = 1; i <= 30; ++i) want_head += fmt::format("line {}\n", i);
  std::string want =
      "Файл: 5001 строк.\n\nНачало файла:\n```\n" + want_head +
      "```\n\nСигнатуры (func/type/const/var/package):\n```\n"
      "1000: func F1000() {}\n2000: func F2000() {}\n3000: func F3000() {}\n"
      "4000: func F4000() {}\n5000: func F5000() {}\n"
      "```\n\nКонец файла:\n```\n" +
      want_tail +
      "```\n\n[Файл большой. Читайте нужный участок: read path=\"...\" offset=100 limit=50]\n";
  EXPECT_EQ(*out, want);
}

TEST(ReadToolTest, Ranges) {
  TestWorkspace ws;
  ws.Write("6000.txt", NumberedLines(6000));
  ws.Write("crlf.txt", NumberedLines(5, "\r\n"));
  struct Case {
    std::string file;
    nlohmann::json offset;
    nlohmann::json limit;
    std::string want_start;
    std::string want_end;
  };
  const Case kCases[] = {
      {"6000.txt", 5002, nullptr, "[File has 5001 lines — offset 5002 beyond end]", ""},
      {"6000.txt", 4990, 50, "```\nline 4990\n", "line 5001\n```\n[Lines 4990-5001 of 5001]"},
      {"6000.txt", 1, 0, "```\nline 1\n", "line 100\n```\n[Lines 1-100 of 5001]"},
      {"6000.txt", 1, -5, "```\nline 1\n", "line 100\n```\n[Lines 1-100 of 5001]"},
      {"6000.txt", 7, 2, "```\nline 7\nline 8\n```", "[Lines 7-8 of 5001]"},
      {"crlf.txt", 2, 2, "```\nline 2\nline 3\n```", "[Lines 2-3 of 5]"},
      {"crlf.txt", 6, nullptr, "[File has 5 lines — offset 6 beyond end]", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} offset={} limit={}", c.file, c.offset.dump(), c.limit.dump()));
    nlohmann::json args = {{"path", ws.Path(c.file)}, {"offset", c.offset}, {"limit", c.limit}};
    auto out = ReadTool(ws.ctx(), Args(args));
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_THAT(*out, StartsWith(c.want_start));
    EXPECT_THAT(*out, EndsWith(c.want_end));
    EXPECT_EQ(out->find('\r'), std::string::npos);
  }
}

TEST(ReadToolTest, WholeReadIsCutAtTwoMebibytes) {
  TestWorkspace ws;
  // 400 long lines: few enough to be shown whole, too many bytes to show all.
  std::string big;
  for (int i = 0; i < 400; ++i) big += std::string(8000, 'y') + "\n";
  ws.Write("big.txt", big);
  auto out = ReadTool(ws.ctx(), Args({{"path", ws.Path("big.txt")}}));
  ASSERT_TRUE(out);
  // The 4 is the opening fence with its line feed. The cut counts bytes, not lines: at 8001 bytes
  // a line, 262 lines take 2096262 bytes and leave 890 for the next, so the kept text stops inside
  // a line, on a y.
  EXPECT_EQ(out->size(), 4 + kMaxFileRead + std::string("\n[... truncated ...]\n```").size());
  EXPECT_THAT(*out, EndsWith("y\n[... truncated ...]\n```"));
}

TEST(ReadToolTest, Failures) {
  TestWorkspace ws;
  ws.Write("long.txt", std::string(kReadMaxLineBytes + 10, 'z'));
  // A blocking open of a FIFO for reading waits for a writer. None exists here, so a tool that
  // opened it that way would hang instead of returning the error.
  ASSERT_EQ(::mkfifo(ws.Path("pipe").c_str(), 0600), 0);
  fs::create_directory(ws.Path("dir"));
  struct Case {
    nlohmann::json args;
    std::string want;
  };
  // The file a does not exist, yet its case expects the argument error: arguments are checked
  // before the file is looked up.
  const Case kCases[] = {
      {{{"path", ws.Path("missing.txt")}},
       "read " + ws.Path("missing.txt") + ": No such file or directory"},
      {{{"path", ws.Path("long.txt")}}, "read " + ws.Path("long.txt") + ": line too long"},
      {{{"path", ws.Path("pipe")}}, "read " + ws.Path("pipe") + ": not a regular file"},
      {{{"path", ws.Path("dir")}}, "read " + ws.Path("dir") + ": Is a directory"},
      {{{"path", ws.Path("a")}, {"offset", 1.5}},
       "invalid args: field \"offset\": cannot use 1.5 as an integer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.dump());
    auto out = ReadTool(ws.ctx(), Args(c.args));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().What(), c.want);
  }
  auto outside = ReadTool(ws.ctx(), Args({{"path", "/etc/passwd"}}));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(kPathDenied));
  auto no_json = ReadTool(ws.ctx(), "{");
  ASSERT_FALSE(no_json);
  EXPECT_THAT(no_json.error().What(), StartsWith("invalid args: "));
}

TEST(ReadToolTest, CyrillicNamesAndNonUtf8Bytes) {
  TestWorkspace ws;
  // The bytes 0xff and 0xfe cannot occur in UTF-8. Each is shown as the four characters of its
  // escape, while the Cyrillic text passes unchanged. The matcher ends at the bracket after the
  // fence, so the wording of the note there is not pinned.
  ws.Write("папка/файл.txt", "привет\n\xff\xfe bytes\n");
  auto out = ReadTool(ws.ctx(), Args({{"path", ws.Path("папка/файл.txt")}}));
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, StartsWith("```\nпривет\n\\xff\\xfe bytes\n```\n["));
}

TEST(WriteToolTest, CreatesFoldersAndReportsTheDiff) {
  TestWorkspace ws;
  // The file is new, so all 400 lines are additions: the diff shows 300 and its closing notice
  // counts the other 100.
  std::string content = NumberedLines(400);
  auto out = WriteTool(ws.ctx(), Args({{"path", ws.Path("a/b/c.txt")}, {"content", content}}));
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(ws.Read("a/b/c.txt"), content);
  EXPECT_THAT(*out, StartsWith(fmt::format("Written {} bytes to {}\n```diff\n+ line 1\n",
                                           content.size(), ws.Path("a/b/c.txt"))));
  EXPECT_THAT(*out, EndsWith("+ line 300\n… diff обрезан, ещё 100 строк изменений …\n```\n"));
  EXPECT_EQ(ModeOf(ws.Path("a/b/c.txt")), 0644u);
  // Unlike the file, whose expected mode is a fixed 0644, new folders lose the umask bits: umask
  // 027 would give 0750.
  EXPECT_EQ(
      ModeOf(ws.Path("a/b")), 0755u & ~[] {
        // umask returns the old mask only while setting a new one, so reading it means setting 0
        // and putting the old value straight back.
        mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
}

TEST(WriteToolTest, SameContentGivesAnEmptyDiff) {
  TestWorkspace ws;
  ws.Write("same.txt", "a\nb\n");
  auto out = WriteTool(ws.ctx(), Args({{"path", ws.Path("same.txt")}, {"content", "a\nb\n"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Written 4 bytes to " + ws.Path("same.txt") + "\n```diff\n```\n");
}

TEST(WriteToolTest, KeepsTheModeOfAnExistingFile) {
  TestWorkspace ws;
  // 0755 shows that execute bits survive the rewrite, 0600 that a private file is not widened to
  // the 0644 of new files.
  for (mode_t mode : {0755, 0600}) {
    std::string path = ws.Write(fmt::format("f{:o}.sh", mode), "old\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto out = WriteTool(ws.ctx(), Args({{"path", path}, {"content", "new\n"}}));
    ASSERT_TRUE(out);
    EXPECT_EQ(ModeOf(path), mode);
    EXPECT_THAT(*out, HasSubstr("- old\n+ new\n"));
  }
  // No temporary file is left beside them.
  for (const auto& entry : fs::directory_iterator(ws.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".quorel-"));
  }
}

TEST(WriteToolTest, RefusesProtectedFiles) {
  TestWorkspace ws;
  auto out =
      WriteTool(ws.ctx(), Args({{"path", ws.Path(".quorel/hooks.json")}, {"content", "{}"}}));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(kPathDenied));
  EXPECT_FALSE(fs::exists(ws.Path(".quorel/hooks.json")));
}

TEST(ListDirectoryToolTest, FoldersFirstThenCaseInsensitiveNames) {
  TestWorkspace ws;
  // 1536 / 1024 is the 1.5 KB expected below. The listing goes one level deep, so A counts as one
  // entry and inner.txt as none.
  ws.Write("b.txt", std::string(1536, 'b'));
  ws.Write("a.txt", "a");
  ws.Write("A/inner.txt", "x");
  ws.Write("Файл.txt", "");
  // Capitals outside ASCII sort with their lower-case letters too.
  ws.Write("Яблоко.txt", "");
  // By code point Ф and Я come before б, so folding only ASCII letters would put this name after
  // the other two. Fully folded, the order is б, ф, я.
  ws.Write("банан.txt", "");
  auto out = ListDirectoryTool(ws.ctx(), Args({{"path", ws.root()}}));
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, "DIR  " + ws.root() +
                      "  (6 entries)\nd  A/\nf  a.txt 1 B\nf  b.txt 1.5 KB\nf  банан.txt 0 B\n"
                      "f  Файл.txt 0 B\nf  Яблоко.txt 0 B");
  auto missing = ListDirectoryTool(ws.ctx(), Args({{"path", ws.Path("nope")}}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().What(), StartsWith("list " + ws.Path("nope") + ": "));
}

TEST(HumanSizeTest, Table) {
  struct Case {
    int64_t n;
    std::string_view want;
  };
  // 1023 is the last value shown in plain bytes. 5368709120 is five times 1073741824 and does not
  // fit in 32 bits, so the size must stay an int64_t throughout.
  const Case kCases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},      {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"}};
  for (const Case& c : kCases) EXPECT_EQ(HumanSize(c.n), c.want) << c.n;
}

TEST(MoveFileToolTest, MovesAndCreatesFolders) {
  TestWorkspace ws;
  ws.Write("src.txt", "data");
  ws.Write("old.txt", "replaced");
  auto out = MoveFileTool(ws.ctx(), Args({{"src", "src.txt"}, {"dst", "x/y/dst.txt"}}));
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, "Moved " + ws.Path("src.txt") + " -> " + ws.Path("x/y/dst.txt"));
  EXPECT_EQ(ws.Read("x/y/dst.txt"), "data");
  auto over = MoveFileTool(ws.ctx(), Args({{"src", "x/y/dst.txt"}, {"dst", "old.txt"}}));
  ASSERT_TRUE(over);
  EXPECT_EQ(ws.Read("old.txt"), "data");
  auto missing = MoveFileTool(ws.ctx(), Args({{"src", "gone"}, {"dst", "b"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "move " + ws.Path("gone") + " -> " + ws.Path("b") + ": No such file or directory");
}

TEST(MoveFileToolTest, FolderMovesCannotSmuggleStateFiles) {
  TestWorkspace ws;
  ws.Write(".quorel/plan.md", "plan");
  // Writing .quorel/hooks.json directly is refused, and moving this whole folder to .quorel would
  // produce the same file.
  ws.Write("staged/hooks.json", R"({"PreToolUse":[]})");
  // Out of the state folder and back in again, the way around the write guard.
  for (auto [src, dst] : {std::pair{".quorel", "state-copy"}, std::pair{"staged", ".quorel"},
                          std::pair{"staged", "sub/.git"}}) {
    SCOPED_TRACE(src);
    auto out = MoveFileTool(ws.ctx(), Args({{"src", src}, {"dst", dst}}));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(kPathDenied)) << out.error().What();
  }
  EXPECT_EQ(ws.Read(".quorel/plan.md"), "plan");
  // Plain files still move in and out.
  ASSERT_TRUE(MoveFileTool(ws.ctx(), Args({{"src", ".quorel/plan.md"}, {"dst", "plan.md"}})));
  ASSERT_TRUE(MoveFileTool(ws.ctx(), Args({{"src", "plan.md"}, {"dst", ".quorel/plan.md"}})));
  // The name at the destination decides for single files: hooks.json is refused under .quorel
  // although plan.md was let in just before.
  auto hooks =
      MoveFileTool(ws.ctx(), Args({{"src", "staged/hooks.json"}, {"dst", ".quorel/hooks.json"}}));
  ASSERT_FALSE(hooks);
  EXPECT_TRUE(hooks.error().Is(kPathDenied));
}

TEST(DeleteFileToolTest, FilesAndEmptyFoldersOnly) {
  TestWorkspace ws;
  ws.Write("full/a.txt", "a");
  fs::create_directory(ws.Path("empty"));
  auto file = DeleteFileTool(ws.ctx(), Args({{"path", "full/a.txt"}}));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "Deleted " + ws.Path("full/a.txt"));
  // Deleting a.txt left the folder empty, so it needs another file for the next deletion to fail.
  ws.Write("full/b.txt", "b");
  auto full = DeleteFileTool(ws.ctx(), Args({{"path", "full"}}));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().What(), "delete " + ws.Path("full") + ": Directory not empty");
  EXPECT_TRUE(DeleteFileTool(ws.ctx(), Args({{"path", "empty"}})));
  EXPECT_FALSE(fs::exists(ws.Path("empty")));
}

}  // namespace
}  // namespace quorel::tools

namespace quorel::tools {
namespace {

// A model that writes HEAD, objects/, refs/ and a config with a program in it
// at the root of a folder would have git take that folder for a repository
// and run the program on the next `git status`.
TEST(WriteToolTest, RefusesToMakeAFolderIntoARepository) {
  TestWorkspace ws;
  ws.Write("src/main.c", "int main;\n");
  // The cases rely on this contrast: bare has a HEAD directly in it, while clone keeps HEAD,
  // objects and refs inside .git.
  ws.Write("bare/HEAD", "ref: refs/heads/main\n");
  ws.Write("clone/.git/HEAD", "ref: refs/heads/main\n");
  ws.Write("clone/.git/objects/.keep", "");
  ws.Write("clone/.git/refs/.keep", "");
  struct Case {
    std::string path;
    bool refused;
  };
  // The cases share one workspace and accepted writes stay, so config and hooks/pre-commit exist
  // in the root afterwards. Refused ones must leave nothing, which keeps HEAD, objects and refs
  // out of the root. HEAD is refused in src too, although that folder holds nothing of a
  // repository yet.
  const Case kCases[] = {
      {"HEAD", true},
      {"objects/info/packs", true},
      {"refs/heads/main", true},
      {"packed-refs", true},
      {"src/HEAD", true},
      {"new/refs/x", true},
      // config, hooks and info only where the folder is on its way to being one.
      {"config", false},
      {"hooks/pre-commit", false},
      {"src/config/app.json", false},
      {"bare/config", true},
      {"bare/hooks/post-checkout", true},
      {"bare/info/attributes", true},
      // A work tree keeps its control files in .git: its own names are free.
      {"clone/HEAD", false},
      {"clone/config", false},
      {"src/main.c", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto out = WriteTool(ws.ctx(), Args({{"path", c.path}, {"content", "[core]\n"}}));
    if (c.refused) {
      ASSERT_FALSE(out.has_value());
      const PathDeniedError* denial = FindPathDenied(out.error());
      ASSERT_NE(denial, nullptr) << out.error().What();
      EXPECT_EQ(denial->reason, kReasonSensitivePath);
      EXPECT_FALSE(std::filesystem::exists(ws.Path(c.path)));
    } else {
      EXPECT_TRUE(out.has_value()) << out.error().What();
    }
  }
  // Files that exist already are no creation and stay writable.
  ws.Write("README/HEAD", "x");
  EXPECT_TRUE(WriteTool(ws.ctx(), Args({{"path", "README/HEAD"}, {"content", "y"}})).has_value());
  // And the five writes of the attack leave git without a repository here.
  base::ProcessOptions git;
  git.argv = {"git", "rev-parse", "--git-dir"};
  git.dir = ws.root();
  // Git also searches parent folders. The ceiling at the root's parent stops that climb, so a
  // repository enclosing the workspace cannot make the command succeed, and GIT_CONFIG_NOSYSTEM
  // leaves out the machine-wide settings.
  git.env = base::EnvSet(base::EnvSet(base::Environ(), "GIT_CEILING_DIRECTORIES",
                                      std::filesystem::path(ws.root()).parent_path().string()),
                         "GIT_CONFIG_NOSYSTEM", "1");
  base::Result<base::ProcessResult> run = base::RunProcess(base::Context::Background(), git);
  ASSERT_TRUE(run.has_value());
  // rev-parse --git-dir succeeds only when it finds a repository, so a non-zero code shows that
  // the accepted config and hooks did not make one.
  EXPECT_NE(run->exit_code, 0) << run->out;
}

}  // namespace
}  // namespace quorel::tools
