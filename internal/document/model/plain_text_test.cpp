/*
 * Checks PlainText against one document that mixes the kinds of paragraph it knows, and against an
 * empty list. The whole output is compared as one string, so line breaks, blank lines and escapes
 * are tested together with the text.
 */
#include "internal/document/model/plain_text.h"

#include <memory>

#include <gtest/gtest.h>

namespace quorel::document {
namespace {

Segment Text(std::string text) {
  Segment s;
  s.text = std::move(text);
  return s;
}

Paragraph Para(std::string text) {
  Paragraph p;
  p.segs.push_back(Text(std::move(text)));
  return p;
}

TEST(PlainTextTest, HeadingsListsTablesPicturesAndRules) {
  std::vector<Paragraph> paras;
  paras.push_back(Para("Отчёт"));
  paras.back().heading = 2;
  paras.push_back(Para("первый пункт"));
  paras.back().bullet = true;
  paras.push_back(Para("вложенный"));
  paras.back().num_id = 2;
  paras.back().ilvl = 1;
  // Two empty paragraphs in a row leave a single blank line in the result.
  paras.push_back(Para(""));
  paras.push_back(Para(""));
  Paragraph picture;
  picture.segs.push_back(Text("Схема: "));
  picture.segs.push_back(Segment());
  picture.segs.back().image = std::make_shared<SegImage>();
  paras.push_back(picture);
  Paragraph rule;
  rule.rule = true;
  paras.push_back(rule);
  auto table = std::make_shared<DocTable>();
  DocCell a;
  // The cell's paragraphs are joined by a blank and the bar is escaped, giving "a\|b c".
  a.paras = {Para("a|b"), Para("c")};
  DocCell merged;
  merged.v_merge_cont = true;
  // Content under a vertical merge must not show, yet the cell keeps its place as "|  |".
  merged.paras = {Para("скрыто")};
  table->rows = {{a, merged}};
  Paragraph holder;
  holder.table = table;
  paras.push_back(holder);
  Paragraph inserted = Para("видно");
  // Shadow text is printed like other text, while the strings in `unread_text` are left out.
  inserted.segs.back().shadow_text = true;
  inserted.unread_text = {"удалено"};
  paras.push_back(inserted);

  EXPECT_EQ(
      PlainText(paras),
      "## Отчёт\n- первый пункт\n  - вложенный\n\nСхема: [image]\n---\n| a\\|b c |  |\nвидно");
}

TEST(PlainTextTest, NothingGivesNothing) { EXPECT_EQ(PlainText({}), ""); }

}  // namespace
}  // namespace quorel::document
