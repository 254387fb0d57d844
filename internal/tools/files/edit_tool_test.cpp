/*
 * Checks the edit tool from the bottom up: tables first pin down the line comparison, the fuzzy
 * search and the bracket check as plain functions, then whole EditTool calls run on files in a
 * TestWorkspace. A whole call takes JSON arguments, and the table of calls looks at both the
 * returned text or error and the content left on disk, because a refused edit must leave the file
 * alone. Separate tests cover what a table row cannot show: headers between hunks, the file mode,
 * Go parsing and parallel calls. Many messages are compared word for word, so rewording one in the
 * tool means rewording it here.
 */
#include "internal/tools/files/edit_tool.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tools/files/go_syntax.h"
#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

using testing::Args;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestWorkspace;

TEST(SoftLineEqualTest, Table) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  // White space may vary in amount and kind but not in presence: "ab" and "a b" stay different. An
  // empty line equals a blank one because both normalize to nothing. The last row holds a byte
  // that is not valid UTF-8, which has to count as ordinary text and not upset the splitting
  // around it.
  const Case kCases[] = {
      {"  int x = 1;", "int x = 1;", true},
      {"a\t\tb  ", "a b", true},
      {"a\u00a0b", "a b", true},  // no-break space is white space
      {"a\u3000b", "a b", true},
      {"ab", "a b", false},
      {"", "   ", true},
      {"x = 1", "x = 2", false},
      {"\xff a", "\xff  a", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(SoftLineEqual(c.a, c.b), c.want) << c.a << "|" << c.b;
}

TEST(FuzzyFindLocTest, Table) {
  // The twelve lines all differ, so a pattern with a matching first line has one possible place
  // and the several-places error cannot arise in this table.
  const std::vector<std::string_view> kFile = {"a", "b", "c", "d", "e", "f",
                                               "g", "h", "i", "j", "k", "l"};
  struct Case {
    std::vector<std::string_view> old_lines;
    int max_fuzz;
    bool found;
    // Compared just for rows that expect a match; the others leave it at 0.
    size_t start;
  };
  // The fuzz limit counts inner lines: b X Y e has two that differ and fails with a limit of 1,
  // while b X d has one and passes. A limit of -1 acts as 0, so b X d fails there. An empty
  // pattern is reported as not found, not as an error.
  const Case kCases[] = {
      {{"b", "c", "d"}, 0, true, 1},
      {{"b", "X", "d"}, 1, true, 1},
      {{"b", "X", "Y", "e"}, 1, false, 0},
      {{"X", "c", "d"}, 5, false, 0},  // the first line must match
      {{"b", "c", "X"}, 5, false, 0},  // and the last
      {{"b", "X", "d"}, -1, false, 0},
      {{}, 1, false, 0},
  };
  for (const Case& c : kCases) {
    auto loc = FuzzyFindLoc(kFile, c.old_lines, c.max_fuzz);
    // No match is still a successful result with found set to false; an error is kept for several
    // matches.
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->found, c.found);
    if (c.found) {
      EXPECT_EQ(loc->start, c.start);
      // The end is exclusive: b c d starts at 1 and has three lines, so it ends at 4.
      EXPECT_EQ(loc->end, c.start + c.old_lines.size());
    }
  }
  auto several = FuzzyFindLoc({"a", "x", "a", "x"}, {"a", "x"}, 0);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().What(),
            "fuzzy pattern matches 2 positions in file — сделай паттерн уникальнее (добавь "
            "контекст)");
}

TEST(BlockBalanceTest, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view detail;
  };
  // The letter before the stray bracket takes two bytes in UTF-8, so a character index counted
  // from 0 would give 1, not the expected 2. For unclosed brackets the detail gives how many are
  // open and names the innermost, here the square one of three.
  const Case kCases[] = {
      {"f(a[1]) { }", true, ""},
      {"ё)", false, "лишняя закрывающая ')' на позиции 2"},
      {"(]", false, "несогласованная ']' (перед ней открыта '(')"},
      {"{ ( [", false, "не закрыто блоков: 3 (последний открыт '[')"},
  };
  for (const Case& c : kCases) {
    BlockBalanceResult r = BlockBalance(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    EXPECT_EQ(r.detail, c.detail);
  }
}

// Five lines is the size at which a fifth of the pattern is exactly one line, so changing the
// middle alone stays within the limit. The indent goes before all five lines, which defeats an
// exact match without using up any fuzz.
std::string FiveLines(std::string_view indent, std::string_view middle = "c") {
  return fmt::format("{0}a\n{0}b\n{0}{1}\n{0}d\n{0}e\n", indent, middle);
}

struct EditCase {
  std::string name;
  std::string file_name;
  std::string before;
  nlohmann::json args;     // without path
  std::string want_error;  // empty: success
  std::string want_after;  // the file after the call
  // A part of the result text, not the whole; when empty, the result text is not checked.
  std::string want_in_result;
};

TEST(EditToolTest, Cascade) {
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) ten_lines += fmt::format("l{}\n", i);
  std::string ten_pattern =
      "    l0\nX1\n    l2\n    l3\n    l4\nX5\n    l6\n    l7\n    l8\n    l9\n";
  std::string ten_three_off = "l0\nX1\nX2\nl3\nl4\nX5\nl6\nl7\nl8\nl9\n";
  // Rows worth knowing before changing the matcher: a two-line pattern has no inner line, so a
  // differing line is always an end and fuzz cannot help. Two exact matches end in an error, with
  // no fuzzy attempt to settle it. With one CRLF and one LF the count is tied and the whole file
  // comes out with LF. Broken JSON or an emptied file stops the write, while unbalanced brackets
  // or an unchanged text still succeed and add a warning to the result.
  const std::vector<EditCase> kCases = {
      {"exact",
       "a.txt",
       "one\ntwo\nthree\n",
       {{"old", "two"}, {"new", "2"}},
       "",
       "one\n2\nthree\n",
       "Edited PATH (1 replacement)\n```diff\n- two\n+ 2\n```\n"},
      {"twice",
       "a.txt",
       "x\nx\n",
       {{"old", "x"}, {"new", "y"}},
       "edit hunk 1/1: pattern found 2 times in PATH (use unique match)",
       "x\nx\n",
       ""},
      {"indentation differs",
       "a.txt",
       FiveLines("    "),
       {{"old", FiveLines("")}, {"new", "A\n"}},
       "",
       "A\n",
       ""},
      {"one inner line differs in five",
       "a.txt",
       FiveLines(""),
       {{"old", FiveLines("", "zzz")}, {"new", "A\n"}},
       "",
       "A\n",
       ""},
      {"two inner lines differ in five",
       "a.txt",
       FiveLines(""),
       {{"old", "a\nX\nY\nd\ne\n"}, {"new", "A"}},
       "edit hunk 1/1: pattern not found in file (exact или fuzzy) — проверь текст паттерна",
       FiveLines(""),
       ""},
      {"two of ten differ",
       "a.txt",
       ten_lines,
       {{"old", ten_pattern}, {"new", "T"}},
       "",
       "T\n",
       ""},
      {"three of ten differ",
       "a.txt",
       ten_lines,
       {{"old", ten_three_off}, {"new", "T"}},
       "edit hunk 1/1: pattern not found in file (exact или fuzzy) — проверь текст паттерна",
       ten_lines,
       ""},
      {"two-line pattern never fuzzy",
       "a.txt",
       "a\nb\n",
       {{"old", "a\nX"}, {"new", "Q"}},
       "edit hunk 1/1: pattern not found in file (exact или fuzzy) — проверь текст паттерна",
       "a\nb\n",
       ""},
      {"two fuzzy places",
       "a.txt",
       FiveLines("") + "sep\n" + FiveLines(""),
       {{"old", FiveLines("  ")}, {"new", "A"}},
       "edit hunk 1/1: fuzzy pattern matches 2 positions in file — сделай паттерн уникальнее "
       "(добавь контекст)",
       FiveLines("") + "sep\n" + FiveLines(""),
       ""},
      {"fuzzy with empty new leaves an empty line",
       "a.txt",
       "top\n" + FiveLines("  ") + "end\n",
       {{"old", FiveLines("")}, {"new", ""}},
       "",
       "top\n\nend\n",
       ""},
      {"crlf kept",
       "a.txt",
       "a\r\nb\r\nc\r\n",
       {{"old", "b\n"}, {"new", "B\n"}},
       "",
       "a\r\nB\r\nc\r\n",
       "- b\n+ B\n"},
      {"mixed endings tie to lf",
       "a.txt",
       "a\r\nb\nc",
       {{"old", "c"}, {"new", "C"}},
       "",
       "a\nb\nC",
       ""},
      {"emptying is refused",
       "a.txt",
       "content\n",
       {{"old", "content\n"}, {"new", ""}},
       "edit PATH: правка отклонена, файл НЕ изменён — результат правки пуст: файл был непустым "
       "(8 байт), стал пустым. Исправь хунки и повтори",
       "content\n",
       ""},
      {"broken json refused",
       "a.json",
       R"({"a": 1})",
       {{"old", "1}"}, {"new", "1"}},
       "edit PATH: правка отклонена, файл НЕ изменён — получился невалидный JSON (проверка "
       "nlohmann::json::accept). Исправь хунки и повтори",
       R"({"a": 1})",
       ""},
      {"same text in txt written",
       "a.txt",
       R"({"a": 1})",
       {{"old", "1}"}, {"new", "1"}},
       "",
       R"({"a": 1)",
       ""},
      {"ts brace warning",
       "a.ts",
       "function f() {\n  return 1;\n}\n",
       {{"old", "  return 1;\n}"}, {"new", "  return 1;"}},
       "",
       "function f() {\n  return 1;\n",
       "\n[Проверка правки] нарушен баланс блоков после правки (не закрыто блоков: 1 (последний "
       "открыт '{')) — возможно, потеряна открывающая или закрывающая скобка"},
      {"no change warns",
       "a.txt",
       "same\n",
       {{"old", "same"}, {"new", "same"}},
       "",
       "same\n",
       "[Проверка правки] правка не изменила содержимое файла (new совпал с old) — возможно, хунк "
       "выбран неверно"},
      {"no hunk", "a.txt", "x", nlohmann::json::object(),
       "edit requires old/new or a non-empty replacements array", "x", ""},
      {"empty old",
       "a.txt",
       "x",
       {{"old", ""}, {"new", "y"}},
       "edit hunk 1/1: empty old pattern",
       "x",
       ""},
      {"later hunk fails, nothing written",
       "a.txt",
       "a\nb\n",
       {{"replacements", {{{"old", "a"}, {"new", "A"}}, {{"old", "zzz"}, {"new", "Z"}}}}},
       "edit hunk 2/2: pattern not found in file (exact или fuzzy) — проверь текст паттерна",
       "a\nb\n",
       ""},
      {"bad replacements",
       "a.txt",
       "x",
       {{"replacements", {1}}},
       "invalid args: field \"replacements[0]\": cannot use 1 as an object",
       "x",
       ""},
  };
  for (const EditCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new workspace per row, since nearly all rows use the same file name.
    TestWorkspace ws;
    std::string path = ws.Write(c.file_name, c.before);
    nlohmann::json args = c.args;
    args["path"] = path;
    auto out = EditTool(ws.ctx(), Args(args));
    // Expected texts say PATH where the tool prints the real path, which is known only once the
    // file has been written.
    auto expand = [&](std::string text) {
      for (size_t at = text.find("PATH"); at != std::string::npos; at = text.find("PATH", at)) {
        text.replace(at, 4, path);
        // Continues after the inserted path; otherwise a path that itself contains PATH would be
        // expanded again without end.
        at += path.size();
      }
      return text;
    };
    if (c.want_error.empty()) {
      ASSERT_TRUE(out) << out.error().What();
      if (!c.want_in_result.empty()) {
        EXPECT_THAT(*out, HasSubstr(expand(c.want_in_result)));
      }
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().What(), expand(c.want_error));
    }
    // Runs for failed calls too: in the row whose second hunk fails, the first hunk's change must
    // not reach the disk.
    EXPECT_EQ(ws.Read(c.file_name), c.want_after);
  }
}

TEST(EditToolTest, ThreeHunksGetHeadersAfterTheFirst) {
  TestWorkspace ws;
  std::string path = ws.Write("a.txt", "one\ntwo\nthree\n");
  // The second hunk spells its keys OLD and New, so key case must not matter inside replacements.
  nlohmann::json hunks = nlohmann::json::array({{{"old", "one"}, {"new", "1"}},
                                                {{"OLD", "two"}, {"New", "2"}},
                                                {{"old", "three"}, {"new", "3"}}});
  auto out = EditTool(ws.ctx(), Args({{"path", path}, {"replacements", hunks}}));
  ASSERT_TRUE(out) << out.error().What();
  // Compares the whole result, which shows that the first block has no header and the later ones
  // carry their number and the total.
  EXPECT_EQ(*out, "Edited " + path +
                      " (3 replacements)\n```diff\n- one\n+ 1\n@@ замена 2/3 @@\n- two\n+ 2\n"
                      "@@ замена 3/3 @@\n- three\n+ 3\n```\n");
  EXPECT_EQ(ws.Read("a.txt"), "1\n2\n3\n");
}

TEST(EditToolTest, KeepsTheFileMode) {
  TestWorkspace ws;
  std::string path = ws.Write("run.sh", "echo a\n");
  // Sets the mode before the edit, because the tool has to carry it over to the content it writes.
  ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  ASSERT_TRUE(EditTool(ws.ctx(), Args({{"path", path}, {"old", "a"}, {"new", "b"}})));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(EditToolTest, GoSyntaxIsChecked) {
  if (!GoParserAvailable()) GTEST_SKIP() << "gofmt is not installed";
  TestWorkspace ws;
  std::string path = ws.Write("main.go", "package main\n\nfunc main() {\n\tx := 1\n\t_ = x\n}\n");
  auto broken = EditTool(ws.ctx(), Args({{"path", path}, {"old", "x := 1"}, {"new", "x := "}}));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().What(),
              HasSubstr("получился синтаксически неверный Go — main.go:5:4: expected"));
  // Finds the same old text again, which works because the refused edit left the file as it was.
  auto fine = EditTool(ws.ctx(), Args({{"path", path}, {"old", "x := 1"}, {"new", "x := 2"}}));
  ASSERT_TRUE(fine) << fine.error().What();
  // A fragment without a package clause is not Go source on its own.
  auto fragment = GoSyntaxError(base::Context::Background(), "frag.go", "func f() {}\n");
  ASSERT_TRUE(fragment);
  EXPECT_THAT(*fragment, StartsWith("frag.go:1:1: "));
}

TEST(EditToolConcurrentTest, ParallelEditsOfOneFileAllLand) {
  TestWorkspace ws;
  constexpr int kThreads = 16;
  std::string text;
  // The space after the number keeps patterns unique: "slot 1 empty" does not occur inside "slot
  // 11 empty".
  for (int i = 0; i < kThreads; ++i) text += fmt::format("slot {} empty\n", i);
  std::string path = ws.Write("shared.txt", text);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while threads run; the
    // rest is shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, i] {
      auto out = EditTool(ws.ctx(), Args({{"path", path},
                                          {"old", fmt::format("slot {} empty", i)},
                                          {"new", fmt::format("slot {} done", i)}}));
      EXPECT_TRUE(out) << out.error().What();
    });
  }
  for (std::thread& t : threads) t.join();
  std::string want;
  for (int i = 0; i < kThreads; ++i) want += fmt::format("slot {} done\n", i);
  // Each call reads the whole file and writes it all back, so without serialised edits a later
  // write would drop another thread's slot and leave it "empty".
  EXPECT_EQ(ws.Read("shared.txt"), want);
}

}  // namespace
}  // namespace quorel::tools
