/*
 * Runs edits of one small document through the same two steps as a save and checks the refusal
 * that comes back. Open builds the package, its index and the editor HTML; Doc keeps that result
 * for all tests. Edit makes a single replacement in a copy of the HTML, and Save parses and
 * validates it. Since the shared document is not modified, the cases do not depend on each other.
 * The last test skips Edit and calls the validator and the parser directly, for inputs that Save
 * cannot produce.
 */
#include "internal/docedit/splice_validate.h"

#include <optional>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/docedit/client_html.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/live_open.h"
#include "internal/docedit/records.h"
#include "internal/document/docx/read/doc_styles.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

using document::testing::MiniDocx;

// Content of word/media/image1.png, there so that the relationship rId5 leads to a part that
// exists in the package.
const std::string kPng = "\x89PNG\r\n\x1a\n0000";
// Gives block 2 its heading level: its paragraph names the style Heading1, and the tests expect it
// in the HTML as <h1>.
const std::string kStyles =
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/></w:style>"
    "</w:styles>";
// The rId5 here has to match the relationship that Open passes to MiniDocx.
const std::string kImg = "<w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r>";

// `text` goes into the XML as it is, so it must already be escaped. xml:space="preserve" keeps
// spaces at the ends of the text, and `ppr` is placed before the run, where WordprocessingML wants
// paragraph properties.
std::string P(const std::string& text, const std::string& ppr = "") {
  return "<w:p>" + ppr + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}
// `inner` has to be whole block elements, such as the result of P; `tcpr` goes first, as cell
// properties must.
std::string Cell(const std::string& inner, const std::string& tcpr = "") {
  return "<w:tc>" + tcpr + inner + "</w:tc>";
}

// A document opened for live editing: the stored package, its index with
// styles and images resolved as the save sees them, and the editor HTML.
struct Opened {
  FidelityPackage pkg;
  std::string main;
  SourceIndex idx;
  std::string html;
};

// Returns nullptr after a failed step. The steps use EXPECT and an explicit return because gtest's
// ASSERT macros return void and do not compile in a function with a result.
std::unique_ptr<Opened> Open(const std::string& body) {
  std::string data = MiniDocx(body, {{"rId5", "media/image1.png"}},
                              {{"word/media/image1.png", kPng}, {"word/styles.xml", kStyles}});
  // Allocated on the heap so that its address stays the same when it is returned: the image
  // resolver below is made from a pointer to the parts inside out->pkg.
  auto out = std::make_unique<Opened>();
  auto pkg = LoadDocxFidelity(data);
  EXPECT_TRUE(pkg.has_value());
  if (!pkg) return nullptr;
  out->pkg = std::move(*pkg);
  out->main = *out->pkg.Part(out->pkg.MainDocumentName());
  auto idx = BuildSourceIndex(out->main);
  EXPECT_TRUE(idx.has_value());
  if (!idx) return nullptr;
  out->idx = std::move(*idx);
  // BuildSourceIndex sees only the XML of the main part, so the part name, styles and image
  // resolver are filled in afterwards. The name has to be set before the resolver, which takes it
  // from idx.part.
  out->idx.part = out->pkg.MainDocumentName();
  out->idx.styles = document::ParseDocStyles(*out->pkg.Part("word/styles.xml"));
  out->idx.img_ref = document::ImageResolverFor(&out->pkg.Parts(), out->idx.part);
  // Starts again from the package bytes, so the HTML and the index come from separate reads. They
  // fit together only while both number the blocks alike.
  auto live = PrepareLiveEdit(data);
  EXPECT_TRUE(live.has_value()) << (live ? "" : live.error().What());
  if (!live) return nullptr;
  out->html = live->html;
  return out;
}

// Parse and validate as a save does; the refusal, or nullopt.
std::optional<SpliceError> Save(const Opened& doc, const std::string& html) {
  // Parsing already includes the structural checks. If it refuses, ValidateSplice does not run, so
  // an edit with several faults shows the parser's refusal.
  auto blocks = ParseSpliceHTML(html, &doc.idx);
  if (!blocks) {
    const SpliceError* se = FindSpliceError(blocks.error());
    // An error of another type is turned into code 0 with its text. That fails a passing case,
    // which wants nullopt, and also a refusal case, which wants 400 or 409, and the message shows
    // up in the test output.
    return se != nullptr ? *se : SpliceError{0, "not a splice error: " + blocks.error().What(), {}};
  }
  auto ok = ValidateSplice(doc.main, &doc.idx, *blocks);
  if (!ok) {
    const SpliceError* se = FindSpliceError(ok.error());
    return se != nullptr ? *se : SpliceError{0, "not a splice error: " + ok.error().What(), {}};
  }
  return std::nullopt;
}

// A complete complex field: begin, instruction, separator, the displayed result "3" and end. The
// rendered paragraph shows only "Page ", so the reader of the page sees no sign of the field.
const std::string kFld =
    "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>"
    "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>3</w:t></w:r>"
    "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";

// Blocks: 1 p with a paraId, 2 heading 1, 3 p with a bookmark (two raw
// placeholders), 4 p with an image, 5 p with a hyperlink, 6 table whose
// first cell holds p 7 and second a nested table 8 with p 9, 10 p with a
// line break, 11 a table with a vertical merge (read-only; its paragraphs 12
// and 13 are not addressable), 14 p with a page field.
const std::string kBody =
    "<w:p xmlns:w14=\"urn:w14\" w14:paraId=\"1A2B\"><w:r><w:t>Hello world</w:t></w:r></w:p>" +
    P("Title", "<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>") +
    "<w:p><w:r><w:t xml:space=\"preserve\">before </w:t></w:r><w:bookmarkStart w:id=\"0\" "
    "w:name=\"b\"/>"
    "<w:r><w:t xml:space=\"preserve\">after</w:t></w:r><w:bookmarkEnd w:id=\"0\"/></w:p>"
    "<w:p><w:r><w:t xml:space=\"preserve\">pic </w:t></w:r>" +
    kImg +
    "</w:p>"
    "<w:p><w:r><w:t xml:space=\"preserve\">see </w:t></w:r><w:hyperlink "
    "r:id=\"rId9\"><w:r><w:t>link</w:t></w:r>"
    "</w:hyperlink></w:p>"
    "<w:tbl><w:tr>" +
    Cell(P("c1")) + Cell("<w:tbl><w:tr>" + Cell(P("n")) + "</w:tr></w:tbl><w:p/>") +
    "</w:tr></w:tbl>" + "<w:p><w:r><w:t>one</w:t><w:br/><w:t>two</w:t></w:r></w:p>" +
    "<w:tbl><w:tr>" + Cell(P("m"), "<w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr>") +
    "</w:tr><w:tr>" + Cell(P(""), "<w:tcPr><w:vMerge/></w:tcPr>") + "</w:tr></w:tbl>" +
    "<w:p><w:r><w:t xml:space=\"preserve\">Page </w:t></w:r>" + kFld + "</w:p>";

// Opens the document on the first call and keeps it for the rest of the run. The tests get a const
// reference, and each edit works on its own copy of the HTML.
const Opened& Doc() {
  static const std::unique_ptr<Opened> doc = Open(kBody);
  return *doc;
}

// `html` with `from` replaced by `to` once; fails the test when absent.
std::string Edit(std::string html, const std::string& from, const std::string& to) {
  // Finds the first occurrence only, so a fragment that appears more than once needs enough of its
  // surroundings, such as the block id, to hit the intended place. When nothing is found, the HTML
  // comes back unchanged and the test carries on with a recorded failure.
  size_t at = html.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) html.replace(at, from.size(), to);
  return html;
}

// The placeholder constants have to equal the rendered spans character for character, attribute
// order included, because Edit searches for them literally. raw1 and raw2 are the start and end of
// the bookmark in block 3.
const std::string kRaw1 =
    "<span data-dx-raw=\"raw1\" data-dx-label=\"нередактируемый элемент\" class=\"dx-raw\"></span>";
const std::string kRaw2 =
    "<span data-dx-raw=\"raw2\" data-dx-label=\"нередактируемый элемент\" class=\"dx-raw\"></span>";
// The placeholder for the picture in block 4, the only image in the document.
const std::string kImgSpan =
    "<span data-dx-img=\"img1\" data-dx-label=\"изображение\" class=\"dx-raw dx-img\"></span>";

// The baseline for the table of edits below: since the untouched page passes, a refusal there
// comes from the edit itself.
TEST(SpliceValidateTest, UneditedHtmlPasses) {
  // Pins the numbering that the cases rely on. The empty paragraph after the nested table takes id
  // 10, so the paragraph with the line break is 11, the table with the vertical merge 12, its two
  // paragraphs 13 and 14, and the page field paragraph 15.
  ASSERT_THAT(Doc().html, ::testing::HasSubstr("<p data-dx-b=\"15\">Page </p>"));
  EXPECT_EQ(Save(Doc(), Doc().html), std::nullopt);
}

// The nested table exactly as rendered. One case both searches for it and puts it back inside a
// <div>, so the two uses must stay identical.
const std::string kNested =
    "<table data-dx-b=\"8\" class=\"dx-tbl\"><tbody><tr><td data-dx-tc=\"0\"><p "
    "data-dx-b=\"9\">n</p></td></tr></tbody></table>";

// Each case makes one change to the rendered page and states the full outcome: code, message and
// block ids. Accepted edits stand next to similar refused ones, so that a check that becomes too
// strict is noticed as well as one that becomes too loose.
TEST(SpliceValidateTest, EditTable) {
  struct Case {
    std::string name;
    std::string from, to;  // one replacement in the rendered HTML
    int code = 0;          // 0: the save passes
    std::string message;
    std::vector<int64_t> blocks;
  };
  // Expected when the number of blocks no longer fits, with or without an id on the new paragraph.
  // A nested table that loses its id gets this message too. A whole table without an id, holding
  // just text, does not upset the count and reaches the message about a table without an address.
  const std::string added =
      "Структура документа изменена: блоки добавлены или удалены. Такие правки не поддерживаются.";
  // The count still fits but the positions do not. Swapping the first two blocks reports {2, 1},
  // the client's ids in the order in which they were sent.
  const std::string moved =
      "Структура документа изменена: блоки переставлены или имеют чужой номер. Такие правки не "
      "поддерживаются.";
  // The end of the message; each case puts its block number in front. It is expected for
  // paragraphs of the body only: block 7 lies in a table cell and may come back as <h2>.
  const std::string heading =
      "абзац изменён в заголовок (или уровень заголовка). Стиль абзаца в режиме чужого документа "
      "не меняется.";
  // Starts with the parenthesis that closes the reason. Each of the five reasons is reached with
  // the earlier comparisons still passing. In the last one, the cell has held table 8 and an empty
  // paragraph; after the edit its direct kids are the new <p>, a <div> that does not count, and
  // that empty paragraph. The count stays at two, and the first kind differs.
  const std::string shape =
      "): добавление/удаление строк и колонок, объединение и разбиение ячеек не поддерживаются.";
  // Expected wherever text lands in an element whose content is not saved: a read-only block, a
  // raw placeholder or a picture, also when the text is wrapped in <strong>. Blanks in the same
  // places pass. The block list is empty because such text belongs to no block.
  const std::string stray =
      "Текст вне абзацев не сохраняется: в открытом документе DOCX текст пишется только в "
      "абзацах, заголовках и ячейках таблиц. Перенесите его в абзац.";
  // Written out for block 5, whose link is shown in the editor as plain text. Changing "see" to
  // "saw" is refused although the link itself is untouched, since any change of text in a
  // paragraph with a barrier is. Making "see" bold leaves the text equal and passes.
  const std::string construct =
      "Блок 5: правка затрагивает конструкцию, которую нельзя изменить, не переписав абзац "
      "(поле/ссылка/служебный элемент).";
  // Some cases fix the order of the checks. A page with both a removed paragraph and an <a> in the
  // heading must report the removal with 409, not the markup with 400. The two cases with a
  // colspan show that " 2 " is read as 2 despite the spaces, while "1" means the same as no
  // attribute.
  const std::vector<Case> cases = {
      {"retyped word", "Hello world", "Hello there", 0, "", {}},
      {"bold, italic, br-free formats",
       "Hello world",
       "<strong>Hello</strong> <em>w</em><u>o</u><s>r</s><sub>l</sub><sup>d</sup>",
       0,
       "",
       {}},
      {"deleted paragraph",
       "<p data-dx-b=\"1\" data-dx-pid=\"1A2B\">Hello world</p>",
       "",
       409,
       added,
       {}},
      {"added paragraph with an id",
       "<h1 data-dx-b=\"2\">",
       "<p data-dx-b=\"99\">new</p><h1 data-dx-b=\"2\">",
       409,
       added,
       {}},
      {"added paragraph without an id",
       "<h1 data-dx-b=\"2\">",
       "<p>new</p><h1 data-dx-b=\"2\">",
       409,
       added,
       {}},
      {"swapped paragraphs",
       "<p data-dx-b=\"1\" data-dx-pid=\"1A2B\">Hello world</p><h1 data-dx-b=\"2\">Title</h1>",
       "<h1 data-dx-b=\"2\">Title</h1><p data-dx-b=\"1\" data-dx-pid=\"1A2B\">Hello world</p>",
       409,
       moved,
       {2, 1}},
      {"paragraph turned into a table",
       "<p data-dx-b=\"11\">one<br/>two</p>",
       "<table data-dx-b=\"11\"></table>",
       409,
       "Блок 11: тип блока изменён.",
       {11}},
      {"body paragraph made h2",
       "<p data-dx-b=\"11\">one<br/>two</p>",
       "<h2 data-dx-b=\"11\">one<br/>two</h2>",
       409,
       "Блок 11: " + heading,
       {11}},
      {"heading 1 back as h3",
       "<h1 data-dx-b=\"2\">Title</h1>",
       "<h3 data-dx-b=\"2\">Title</h3>",
       409,
       "Блок 2: " + heading,
       {2}},
      {"cell paragraph as h2 passes the heading check",
       "<p data-dx-b=\"7\">c1</p>",
       "<h2 data-dx-b=\"7\">c1</h2>",
       0,
       "",
       {}},
      {"link in a paragraph",
       "Hello world",
       "Hello <a href=\"x\">world</a>",
       400,
       "Неподдерживаемое форматирование (<a>): ссылки, шрифты, цвета, размеры и вложенные блоки в "
       "режиме чужого "
       "документа недоступны.",
       {}},
      {"span with a style",
       "Hello world",
       "Hello <span style=\"color:red\">world</span>",
       400,
       "Неподдерживаемое форматирование (span style): цвет, шрифт и размер в режиме чужого "
       "документа недоступны.",
       {}},
      {"span with an empty style", "Hello world", "Hello <span style=\"\">world</span>", 0, "", {}},
      {"a list at block level",
       "<h1 data-dx-b=\"2\">",
       "<ul><li>x</li></ul><h1 data-dx-b=\"2\">",
       400,
       "Неподдерживаемая блочная разметка (<ul>): в режиме чужого документа разрешены только "
       "существующие блоки.",
       {}},
      {"an hr",
       "<h1 data-dx-b=\"2\">",
       "<hr><h1 data-dx-b=\"2\">",
       400,
       "Неподдерживаемая блочная разметка (<hr>): в режиме чужого документа разрешены только "
       "существующие блоки.",
       {}},
      {"a tfoot",
       "</tbody></table><p data-dx-b=\"11\">",
       "</tbody><tfoot></tfoot></table><p data-dx-b=\"11\">",
       400,
       "Неподдерживаемая блочная разметка (<tfoot>): в режиме чужого документа разрешены только "
       "существующие блоки.",
       {}},
      {"a div with a class",
       "<p data-dx-b=\"1\" data-dx-pid=\"1A2B\">Hello world</p>",
       "<div class=\"x\"><p data-dx-b=\"1\" data-dx-pid=\"1A2B\">Hello world</p></div>",
       400,
       "Неподдерживаемая блочная разметка (<div>): в режиме чужого документа разрешены только "
       "существующие блоки.",
       {}},
      {"a bare div around paragraphs",
       "<p data-dx-b=\"1\" data-dx-pid=\"1A2B\">Hello world</p>",
       "<div><p data-dx-b=\"1\" data-dx-pid=\"1A2B\">Hello world</p></div>",
       0,
       "",
       {}},
      {"a row more",
       "<td data-dx-tc=\"0\"><p data-dx-b=\"7\">c1</p></td>",
       "<td data-dx-tc=\"0\"><p data-dx-b=\"7\">c1</p></td></tr><tr><td></td>",
       409,
       "Изменена структура таблицы 6 (число строк" + shape,
       {6}},
      {"a cell less",
       "c1</p></td><td data-dx-tc=\"1\">",
       "c1</p>",
       409,
       "Изменена структура таблицы 6 (число ячеек" + shape,
       {6}},
      {"a colspan of 2",
       "<td data-dx-tc=\"0\"><p data-dx-b=\"7\">",
       "<td data-dx-tc=\"0\" colspan=\" 2 \"><p data-dx-b=\"7\">",
       409,
       "Изменена структура таблицы 6 (объединение ячеек" + shape,
       {6}},
      {"a colspan of 1",
       "<td data-dx-tc=\"0\"><p data-dx-b=\"7\">",
       "<td data-dx-tc=\"0\" colspan=\"1\"><p data-dx-b=\"7\">",
       0,
       "",
       {}},
      {"a paragraph more in a cell",
       "<p data-dx-b=\"7\">c1</p>",
       "<p data-dx-b=\"7\">c1</p><p>x</p>",
       409,
       "Изменена структура таблицы 6 (блоки в ячейке" + shape,
       {6}},
      {"a paragraph where the nested table stood",
       kNested,
       "<p>x</p><div>" + kNested + "</div>",
       409,
       "Изменена структура таблицы 6 (вид блока в ячейке" + shape,
       {6}},
      {"a table without an id",
       "<table data-dx-b=\"8\" class=\"dx-tbl\">",
       "<table class=\"dx-tbl\">",
       409,
       added,
       {}},
      {"a table without an id in an id-free cell",
       "<p data-dx-b=\"11\">",
       "<table><tr><td>x</td></tr></table><p data-dx-b=\"11\">",
       409,
       "В правке есть таблица без адреса блока. Структурные правки не поддерживаются.",
       {}},
      // Text inside a locked element would not be saved: refused as text
      // outside the paragraphs is; blanks there are left alone.
      {"a paragraph typed into a read-only block",
       "class=\"dx-block\"></div>",
       "class=\"dx-block\"><p>changed</p></div>",
       409,
       stray,
       {}},
      {"text typed into a read-only block",
       "class=\"dx-block\"></div>",
       "class=\"dx-block\">typed</div>",
       409,
       stray,
       {}},
      {"blanks in a read-only block",
       "class=\"dx-block\"></div>",
       "class=\"dx-block\"> \n</div>",
       0,
       "",
       {}},
      {"wrong paraId",
       "data-dx-pid=\"1A2B\"",
       "data-dx-pid=\"FFFF\"",
       409,
       "Блок 1: идентификатор абзаца не совпадает (ожидался 1A2B).",
       {1}},
      {"paraId on a paragraph without one",
       "<p data-dx-b=\"7\">",
       "<p data-dx-b=\"7\" data-dx-pid=\"ABCD\">",
       0,
       "",
       {}},
      {"text deleted with a placeholder",
       "before " + kRaw1 + "after",
       "before after",
       409,
       "Блок 3: нередактируемые плейсхолдеры удалены. Вероятно, они стёрты вместе с текстом — это "
       "недопустимо.",
       {3}},
      {"a placeholder more",
       "pic " + kImgSpan,
       "pic " + kImgSpan + kRaw1,
       409,
       "Блок 4: в правке есть плейсхолдер, которого нет в исходном документе.",
       {4}},
      {"image where a raw placeholder stood",
       "before " + kRaw1,
       "before " + kImgSpan,
       409,
       "Блок 3: нередактируемый плейсхолдер заменён другим.",
       {3}},
      {"two raw placeholders swapped", kRaw1 + "after" + kRaw2, kRaw2 + "after" + kRaw1, 0, "", {}},
      {"text typed into a placeholder",
       kRaw1,
       "<span data-dx-raw=\"raw1\">typed</span>",
       409,
       stray,
       {}},
      {"text in a mark inside a placeholder",
       kRaw1,
       "<span data-dx-raw=\"raw1\"><strong>typed</strong></span>",
       409,
       stray,
       {}},
      {"text typed into a picture",
       kImgSpan,
       "<span data-dx-img=\"img1\" class=\"dx-raw dx-img\">typed</span>",
       409,
       stray,
       {}},
      {"blanks in a placeholder", kRaw1, "<span data-dx-raw=\"raw1\"> </span>", 0, "", {}},
      {"retyped word next to a hyperlink", "see link", "saw link", 409, construct, {5}},
      {"bold word next to a hyperlink", "see link", "<strong>see</strong> link", 0, "", {}},
      {"retyped word next to a page field",
       "Page </p>",
       "Pages </p>",
       409,
       "Блок 15: правка затрагивает конструкцию, которую нельзя изменить, не переписав абзац "
       "(поле/ссылка/служебный элемент).",
       {15}},
      {"line break typed in",
       "Hello world",
       "Hello<br>world",
       409,
       "Блок 1: перевод строки или табуляция внутри абзаца не поддерживаются.",
       {1}},
      {"tab typed in",
       "Hello world",
       "Hello\tworld",
       409,
       "Блок 1: перевод строки или табуляция внутри абзаца не поддерживаются.",
       {1}},
      {"source line break kept, edit elsewhere", "one<br/>two", "one<br/>two!", 0, "", {}},
      {"removal and a link: the removal is reported",
       "<p data-dx-b=\"1\" data-dx-pid=\"1A2B\">Hello world</p><h1 data-dx-b=\"2\">Title</h1>",
       "<h1 data-dx-b=\"2\"><a>Title</a></h1>",
       409,
       added,
       {}},
      {"unknown entity",
       "Hello world",
       "Hello &bogus; world",
       400,
       "HTML документа не разобран: ",
       {}},
      {"unclosed paragraph",
       "Hello world</p>",
       "Hello world",
       400,
       "HTML документа не разобран: ",
       {}},
      {"nbsp and amp", "Hello world", "Hello&nbsp;&amp;world", 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SpliceError> got = Save(Doc(), Edit(Doc().html, c.from, c.to));
    // For an accepted edit the whole result must be nullopt. Message and blocks of the case are
    // not looked at, and the text of an unexpected refusal is printed.
    if (c.code == 0) {
      EXPECT_EQ(got, std::nullopt) << (got ? got->message : "");
      continue;
    }
    // Ends the whole test when an edit is accepted by mistake, because the lines below read
    // through `got`. The cases after it are then not run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code, c.code);
    // A message ending in ": " is compared as a beginning only, since the parser adds its own
    // details after it. All others must match completely.
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(got->message, ::testing::StartsWith(c.message));
    } else {
      EXPECT_EQ(got->message, c.message);
    }
    // The order of the ids counts as well, which the swapped paragraphs rely on.
    EXPECT_EQ(got->blocks, c.blocks);
  }
}

// Calls ValidateSplice directly with a block list that has a gap. Through Save, the count check in
// the parser would answer first and this refusal would not be seen.
TEST(SpliceValidateTest, MissingParagraphAndNoIndex) {
  auto blocks = ParseSpliceHTML(Doc().html, &Doc().idx);
  ASSERT_TRUE(blocks.has_value());
  std::vector<SpliceBlock> less = *blocks;
  // Blocks arrive in document order starting with 1, so offset 2 is block 3. Blocks 1 and 2 still
  // pass, which makes block 3 the first one reported.
  less.erase(less.begin() + 2);  // block 3
  auto r = ValidateSplice(Doc().main, &Doc().idx, less);
  ASSERT_FALSE(r.has_value());
  const SpliceError* se = FindSpliceError(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 409);
  EXPECT_EQ(se->message, "Блок 3 отсутствует в правке.");
  EXPECT_EQ(se->blocks, std::vector<int64_t>{3});

  // The block list is complete here, so the missing index is the only possible cause. It is tested
  // before the index is read and gives 400, as there is no source to be in conflict with.
  auto none = ValidateSplice(Doc().main, nullptr, *blocks);
  ASSERT_FALSE(none.has_value());
  ASSERT_NE(FindSpliceError(none.error()), nullptr);
  EXPECT_EQ(FindSpliceError(none.error())->code, 400);
  EXPECT_EQ(none.error().What(), "Проверка правки: нет индекса исходного документа.");

  // The parser guards against a missing index separately and with its own wording, so the message
  // also tells which of the two steps refused.
  auto parsed = ParseSpliceHTML(Doc().html, nullptr);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(FindSpliceError(parsed.error())->code, 400);
  EXPECT_EQ(parsed.error().What(), "Разбор HTML: нет индекса исходного документа.");
}

}  // namespace
}  // namespace quorel::docedit
