#include "internal/docedit/source_index.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

using ::testing::ElementsAre;

std::string Doc(const std::string& body) {
  return std::string("<w:document ") + document::testing::kWordNs +
         " xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\"><w:body>" + body +
         "</w:body></w:document>";
}

const char kP[] = "<w:p><w:r><w:t>x</w:t></w:r></w:p>";

std::string Cell(const std::string& inner, const std::string& tcpr = "") {
  return "<w:tc>" + tcpr + inner + "</w:tc>";
}
std::string Table(const std::string& rows) { return "<w:tbl><w:tblGrid/>" + rows + "</w:tbl>"; }
std::string Row(const std::string& cells) { return "<w:tr>" + cells + "</w:tr>"; }
const std::string kVMergeRestart = "<w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr>";
const std::string kVMergeCont = "<w:tcPr><w:vMerge/></w:tcPr>";

struct Want {
  int64_t id;
  BlockKind kind;
  int depth;
  std::string path;
};

void ExpectBlocks(const SourceIndex& idx, const std::vector<Want>& want) {
  ASSERT_EQ(idx.blocks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(idx.blocks[i].id, want[i].id);
    EXPECT_EQ(idx.blocks[i].kind, want[i].kind);
    EXPECT_EQ(idx.blocks[i].depth, want[i].depth);
    EXPECT_EQ(idx.blocks[i].path, want[i].path);
  }
}

constexpr BlockKind P = BlockKind::kPara;
constexpr BlockKind T = BlockKind::kTable;

TEST(SourceIndexTest, BodyParagraphsAndOneTable) {
  std::string xml = Doc(std::string(kP) + Table(Row(Cell(kP) + Cell(kP))) + kP);
  auto idx = BuildSourceIndex(xml);
  ASSERT_TRUE(idx) << idx.error().What();
  ExpectBlocks(*idx, {{1, P, 0, "p#1"},
                      {2, T, 0, "tbl#2"},
                      {3, P, 1, "tbl#2/tr#0/tc#0/p#0"},
                      {4, P, 1, "tbl#2/tr#0/tc#1/p#0"},
                      {5, P, 0, "p#5"}});
  EXPECT_THAT(idx->AddressableIDs(), ElementsAre(1, 2, 3, 4, 5));
  // Every range holds exactly its element's bytes.
  for (const BlockSource& b : idx->blocks) {
    std::string_view bytes = std::string_view(xml).substr(b.start, b.end - b.start);
    EXPECT_TRUE(bytes.starts_with(b.kind == P ? "<w:p>" : "<w:tbl>")) << bytes;
    EXPECT_TRUE(bytes.ends_with(b.kind == P ? "</w:p>" : "</w:tbl>")) << bytes;
  }
  ASSERT_EQ(idx->shapes.size(), 1u);
  EXPECT_EQ(idx->ShapeByID(2)->path, "tbl#2");
  EXPECT_EQ(idx->BlockByID(4)->path, "tbl#2/tr#0/tc#1/p#0");
  EXPECT_EQ(idx->BlockByID(6), nullptr);
  EXPECT_EQ(idx->ShapeByID(1), nullptr);
  EXPECT_EQ(idx->prefix, "w");
}

TEST(SourceIndexTest, WrappersSelfClosingAndParagraphFields) {
  std::string xml = Doc(
      "<w:sdt><w:sdtContent><w:p w14:paraId=\" 1A2B3C4D \"><w:pPr><w:pStyle w:val=\" H \"/>"
      "<w:outlineLvl w:val=\"2\"/></w:pPr></w:p></w:sdtContent></w:sdt><w:p/>"
      "<mc:AlternateContent><mc:Choice Requires=\"w14\"><w:p/></mc:Choice>"
      "<mc:Fallback><w:p/><w:p/></mc:Fallback></mc:AlternateContent>"
      "<w:p><w:pPr><w:outlineLvl w:val=\"x\"/></w:pPr></w:p><w:sectPr/>");
  auto idx = BuildSourceIndex(xml);
  ASSERT_TRUE(idx) << idx.error().What();
  ExpectBlocks(*idx, {{1, P, 0, "p#1"}, {2, P, 0, "p#2"}, {3, P, 0, "p#3"}, {4, P, 0, "p#4"}});
  const BlockSource& first = idx->blocks[0];
  EXPECT_TRUE(std::string_view(xml).substr(first.start).starts_with("<w:p w14:paraId"));
  EXPECT_EQ(first.pid, "1A2B3C4D");
  EXPECT_EQ(first.style_id, " H ");
  EXPECT_TRUE(first.outline_lvl_set);
  EXPECT_EQ(first.outline_lvl, 2);
  EXPECT_EQ(std::string_view(xml).substr(idx->blocks[1].start, idx->blocks[1].end - idx->blocks[1].start),
            "<w:p/>");
  EXPECT_FALSE(idx->blocks[3].outline_lvl_set);
}

TEST(SourceIndexTest, OpaqueTablesHideTheirBlocks) {
  // 1 p; 2 opaque table with a nested table 5 in a cell; 8 p.
  std::string nested = Table(Row(Cell(kP)));
  std::string opaque = Table(Row(Cell(kP, kVMergeRestart) + Cell(nested)) + Row(Cell(kP, kVMergeCont) + Cell(kP)));
  std::string xml = Doc(std::string(kP) + opaque + kP);
  auto idx = BuildSourceIndex(xml);
  ASSERT_TRUE(idx) << idx.error().What();
  ExpectBlocks(*idx, {{1, P, 0, "p#1"},
                      {2, T, 0, "tbl#2"},
                      {3, P, 1, "tbl#2/tr#0/tc#0/p#0"},
                      {4, T, 1, "tbl#2/tr#0/tc#1/tbl#4"},
                      {5, P, 2, "tbl#4/tr#0/tc#0/p#0"},
                      {6, P, 1, "tbl#2/tr#1/tc#0/p#0"},
                      {7, P, 1, "tbl#2/tr#1/tc#1/p#0"},
                      {8, P, 0, "p#8"}});
  EXPECT_TRUE(idx->ShapeByID(2)->opaque);
  EXPECT_FALSE(idx->ShapeByID(4)->opaque);
  EXPECT_EQ(idx->ShapeByID(2)->rows[0].cells[0].v_merge, "restart");
  EXPECT_EQ(idx->ShapeByID(2)->rows[1].cells[0].v_merge, "continue");
  EXPECT_THAT(idx->AddressableIDs(), ElementsAre(1, 2, 8));

  // An opaque table nested in an ordinary one hides only its own blocks.
  std::string inner_opaque = Table(Row(Cell(kP, kVMergeRestart)) + Row(Cell(kP, kVMergeCont)));
  auto idx2 = BuildSourceIndex(Doc(Table(Row(Cell(inner_opaque + kP) + Cell(kP)))));
  ASSERT_TRUE(idx2);
  // 1 tbl, 2 nested opaque, 3 and 4 inside it, 5 p (k=1), 6 p.
  EXPECT_EQ(idx2->blocks[4].path, "tbl#1/tr#0/tc#0/p#1");
  EXPECT_THAT(idx2->AddressableIDs(), ElementsAre(1, 2, 5, 6));
}

TEST(SourceIndexTest, RowsWithoutCellsAndCellBlockPositions) {
  std::string xml = Doc(Table("<w:tr><w:trPr/></w:tr>" +
                              Row(Cell(std::string(kP) + Table(Row(Cell(kP))) + kP,
                                       "<w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>"))));
  auto idx = BuildSourceIndex(xml);
  ASSERT_TRUE(idx);
  ExpectBlocks(*idx, {{1, T, 0, "tbl#1"},
                      {2, P, 1, "tbl#1/tr#0/tc#0/p#0"},
                      {3, T, 1, "tbl#1/tr#0/tc#0/tbl#3"},
                      {4, P, 2, "tbl#3/tr#0/tc#0/p#0"},
                      {5, P, 1, "tbl#1/tr#0/tc#0/p#2"}});
  const TableShape* shape = idx->ShapeByID(1);
  ASSERT_EQ(shape->rows.size(), 1u);
  EXPECT_EQ(shape->rows[0].cells[0].grid_span, 2);
  ASSERT_EQ(shape->rows[0].cells[0].blocks.size(), 3u);
  EXPECT_EQ(shape->rows[0].cells[0].blocks[1].table, idx->ShapeByID(3));
  // Shapes in the order tables are met: the outer one first.
  EXPECT_EQ(idx->shapes[0]->id, 1);
  EXPECT_EQ(idx->shapes[1]->id, 3);
}

TEST(SourceIndexTest, HeadingLevels) {
  auto idx = BuildSourceIndex(Doc(
      "<w:p><w:pPr><w:outlineLvl w:val=\"5\"/></w:pPr></w:p>"
      "<w:p><w:pPr><w:pStyle w:val=\"H2\"/><w:outlineLvl w:val=\"9\"/></w:pPr></w:p>"
      "<w:p/>"));
  ASSERT_TRUE(idx);
  idx->styles["H2"] = document::DocxStyle{"H2", "heading 2", "paragraph", "", false, false, -1};
  EXPECT_EQ(idx->ParaHeadingLevel(&idx->blocks[0]), 4);
  EXPECT_EQ(idx->ParaHeadingLevel(&idx->blocks[1]), 2);
  EXPECT_EQ(idx->ParaHeadingLevel(&idx->blocks[2]), 0);
  EXPECT_EQ(idx->ParaHeadingLevel(nullptr), 0);
}

TEST(SourceIndexTest, PrefixAndErrors) {
  const std::string ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  struct Case {
    std::string xml, want;
  };
  const Case cases[] = {
      {"<document xmlns=\"" + ns + "\"><body/></document>", ""},
      {"<ns0:document xmlns:x=\"urn:x\" xmlns:ns0=\"" + ns + "\" xmlns:w=\"" + ns + "\"><ns0:body/></ns0:document>",
       "ns0"},
      {"<?xml version=\"1.0\"?><document><body/></document>", "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    auto idx = BuildSourceIndex(c.xml);
    ASSERT_TRUE(idx) << idx.error().What();
    EXPECT_EQ(idx->prefix, c.want);
  }
  auto nobody = BuildSourceIndex("<w:document xmlns:w=\"" + ns + "\"/>");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().What(), "docx source index: <w:body> not found");
  auto broken = BuildSourceIndex("<w:document><w:body>");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().What(), ::testing::StartsWith("docx source index: parse main part: "));
}

base::Result<> AlignXml(const std::string& model_xml, const std::string& index_xml) {
  auto doc = document::ParseDocx(document::testing::MiniDocx(model_xml), false);
  if (!doc) return std::unexpected(doc.error());
  auto idx = BuildSourceIndex(Doc(index_xml));
  if (!idx) return std::unexpected(idx.error());
  return AlignModelToIndex(&doc->paras, &*idx);
}

TEST(SourceIndexTest, Alignment) {
  std::string table = Table(Row(Cell(kP) + Cell(kP)));
  struct Case {
    std::string name, model, index, want;  // want empty: aligned
  };
  const std::vector<Case> cases = {
      {"same", std::string(kP) + table + "<w:sectPr/>", std::string(kP) + table + "<w:sectPr/>", ""},
      {"model longer", std::string(kP) + kP, kP,
       "docx align: модель содержит блок без индекса (позиция в модели 1)"},
      {"index longer by two", kP, std::string(kP) + kP + kP,
       "docx align: индекс содержит лишние блоки: модель исчерпана, индекс — нет (осталось 2)"},
      {"table against paragraph", table, kP, "docx align: p#1: модель — таблица, индекс — p"},
      {"paragraph against table", kP, table, "docx align: tbl#1: модель — абзац, индекс — tbl"},
      {"rows differ", Table(Row(Cell(kP)) + Row(Cell(kP))), Table(Row(Cell(kP))),
       "docx align: tbl#1: строк в модели 2, в индексе 1"},
      {"cells differ", Table(Row(Cell(kP))), Table(Row(Cell(kP) + Cell(kP))),
       "docx align: tbl#1/tr#0: ячеек в модели 1, в индексе 2"},
      {"span differs", Table(Row(Cell(kP, "<w:tcPr><w:gridSpan w:val=\"3\"/></w:tcPr>"))), Table(Row(Cell(kP))),
       "docx align: tbl#1/tr#0/tc#0: gridSpan модели 3, индекса 1"},
      {"merge differs", Table(Row(Cell(kP, kVMergeRestart))), Table(Row(Cell(kP))),
       "docx align: tbl#1/tr#0/tc#0: vMerge модели \"restart\", индекса \"\""},
      {"cell blocks differ", Table(Row(Cell(std::string(kP) + kP))), Table(Row(Cell(kP))),
       "docx align: tbl#1/tr#0/tc#0: блочных детей в модели 2, в индексе 1"},
      {"nested table against paragraph", Table(Row(Cell(Table(Row(Cell(kP)))))),
       Table(Row(Cell(kP))), "docx align: tbl#1/tr#0/tc#0: модель — вложенная таблица, индекс — p"},
      {"nested mismatch", Table(Row(Cell(Table(Row(Cell(kP)) + Row(Cell(kP)))))),
       Table(Row(Cell(Table(Row(Cell(kP)))))), "docx align: tbl#2: строк в модели 2, в индексе 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AlignXml(c.model, c.index);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.want);
    }
  }
  auto nil = AlignModelToIndex(nullptr, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().What(), "docx align: nil document or index");
}

}  // namespace
}  // namespace quorel::docedit
