/*
 * Checks the chat text parser from three sides: inline marks on one line, blocks split into
 * paragraphs, and tables. The inline cases turn segments into short tagged strings, so one
 * comparison covers text, style and segment borders together. The block and table cases look at
 * paragraph fields directly. Two tests feed very long input to exercise the linear passes.
 */
#include "internal/document/chattext/chat_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::document {
namespace {

// "b:text" bold, "i:text" italic, "bi:text", "t:text" plain.
std::vector<std::string> Describe(const std::vector<Segment>& segs) {
  std::vector<std::string> out;
  for (const Segment& s : segs) {
    std::string tag = s.bold && s.italic ? "bi" : s.bold ? "b" : s.italic ? "i" : "t";
    out.push_back(tag + ":" + s.text);
  }
  return out;
}

TEST(ParseInlineTest, MarksAsThePartDialectReadsThem) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  // Marks that open or close next to a letter or digit stay text, as in 2*3*4, and so do marks
  // next to a space on the inner side. Equal neighbours merge: "**a****b**" gives one bold "ab".
  const Case kCases[] = {
      {"a **b** c *d* e ***f***", {"t:a ", "b:b", "t: c ", "i:d", "t: e ", "bi:f"}},
      {"**a****b**", {"b:ab"}},
      {"x****y", {"t:xy"}},
      {"**open without closer", {"t:**open without closer"}},
      {"snake_case_name and 2*3*4", {"t:snake_case_name and 2*3*4"}},
      {"a * b * c", {"t:a * b * c"}},
      {"_курсив_ и *ещё*", {"i:курсив", "t: и ", "i:ещё"}},
      {"слово*звезда*слово", {"t:слово*звезда*слово"}},
      {"__not bold__", {"t:__not bold__"}},
      {"****", {"t:"}},
      {"", {"t:"}},
      {"*a *", {"t:*a *"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Describe(ParseInline(c.in)), c.want);
  }
}

TEST(ParseInlineTest, HostileLinesKeepEveryByteOfText) {
  // Unmatched openers everywhere: each closer search must come back empty
  // without rescanning the line (a 1 MB line stays linear).
  std::string line;
  for (int i = 0; i < 100'000; ++i) line += i % 3 == 0 ? "*a " : i % 3 == 1 ? "_b " : "** ";
  line += "***";
  size_t text = 0;
  for (const Segment& s : ParseInline(line)) text += s.text.size();
  // The parser may drop marks but never add bytes, so the sum is bounded above; the lower bound
  // catches text lost along with the marks.
  EXPECT_LE(text, line.size());
  EXPECT_GT(text, line.size() / 2);
}

std::vector<Paragraph> Parse(std::string_view text) { return ParseParagraphs(text); }

TEST(ParseParagraphsTest, Blocks) {
  auto p = Parse("# Заголовок\nпервая\nвторая");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].heading, 1);
  EXPECT_EQ(p[0].outline_lvl, 0);
  EXPECT_EQ(p[1].segs[0].text, "первая вторая");

  p = Parse("---");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].rule);
  // Near misses of a rule or heading must fall through to an ordinary paragraph: four dashes,
  // three stars, and a hash with no space after it.
  for (std::string_view plain : {"----", "***", "#Нет"}) {
    p = Parse(plain);
    ASSERT_EQ(p.size(), 1u) << plain;
    EXPECT_FALSE(p[0].rule || p[0].heading) << plain;
  }

  p = Parse("- один\n* два\n- * оба");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_TRUE(p[0].bullet && p[1].bullet && p[2].bullet);
  EXPECT_EQ(p[2].segs[0].text, "оба");

  // One line without a marker turns the whole block into plain text, and the dash of the first
  // line stays in it.
  p = Parse("- один\nбез метки");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(p[0].bullet);
  EXPECT_EQ(p[0].segs[0].text, "- один без метки");

  // Order matters here: after a ">>>" line a ">>" line is plain text, while the reverse order
  // below gives both alignments.
  p = Parse(">>> справа\n>> по центру?\nпросто");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_TRUE(p[0].right);
  EXPECT_FALSE(p[1].center);
  EXPECT_EQ(p[1].segs[0].text, ">> по центру?");
  p = Parse(">> центр\n>>> справа");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[0].center);
  EXPECT_TRUE(p[1].right);

  EXPECT_TRUE(Parse("").empty());
  EXPECT_EQ(Parse("a\r\n\r\nb\rc").size(), 2u);
  EXPECT_EQ(Parse("a\n\n\nb").size(), 2u);
}

TEST(ParseParagraphsTest, Tables) {
  auto p = Parse("| A | B |\n|:--|--:|");
  ASSERT_EQ(p.size(), 1u);
  ASSERT_TRUE(p[0].table);
  EXPECT_EQ(p[0].table->rows.size(), 1u);
  EXPECT_EQ(p[0].table->header_rows, 1);
  EXPECT_TRUE(p[0].table->bordered);

  p = Parse("| A | B | C |\n| x |\n|---|---|---|\n| 1 | 2 | 3 | 4 |\n| 5 |");
  ASSERT_TRUE(p[0].table);
  const auto& rows = p[0].table->rows;
  ASSERT_EQ(rows.size(), 3u);  // the line before the separator is dropped
  // Body rows are fitted to the three header columns: the fourth cell of "1 2 3 4" is cut, and the
  // row "5" is padded with empty cells.
  EXPECT_EQ(rows[1].size(), 3u);
  EXPECT_EQ(rows[2][2].paras[0].segs[0].text, "");

  EXPECT_FALSE(Parse("| one line |")[0].table);

  p = Parse("@@sig\nДиректор | Иванов И. И.\nБез черты");
  ASSERT_TRUE(p[0].table);
  EXPECT_TRUE(p[0].table->sig_table);
  EXPECT_FALSE(p[0].table->bordered);
  EXPECT_EQ(p[0].table->grid, (std::vector<int64_t>{1701, 2268}));
  ASSERT_EQ(p[0].table->rows.size(), 2u);
  EXPECT_TRUE(p[0].table->rows[0][1].right);
  EXPECT_EQ(p[0].table->rows[0][1].paras[0].segs[0].text, "Иванов И. И.");
}

TEST(ParseParagraphsTest, LongRunsOfHeadingsAreLinear) {
  std::string text;
  // With no blank line between them, these lines are a single block, which must still split into
  // 40,000 paragraphs.
  for (int i = 0; i < 20'000; ++i) text += "# h\n---\n";
  EXPECT_EQ(Parse(text).size(), 40'000u);
}

}  // namespace
}  // namespace quorel::document
