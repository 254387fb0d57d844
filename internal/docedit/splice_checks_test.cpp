/*
 * Feeds small WordprocessingML documents, glued together from string pieces, to
 * CheckSplicedDocument and compares the refusal text with the one expected. Most tests go through
 * Check, which indexes the text before an edit, checks the text after it against that index and a
 * small package, and reduces the outcome to a string, empty when the result is accepted. Two tests
 * call the checker directly, because they also hand it the byte edits that turned one text into
 * the other, and one of these adds a scan of the source made beforehand. What counts as a flaw is
 * judged against the source text, so both texts matter in each case.
 */
#include "internal/docedit/splice_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/docedit/records.h"
#include "internal/docedit/splice.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

// Declares the prefixes the fragments below use; the URI for a: is only a placeholder that makes
// a:blip well-formed. The string must end in exactly "<w:body>", because one case below cuts its
// last 8 characters to write a body tag of its own.
const std::string kOpen =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:a=\"urn:a\"><w:body>";
const std::string kClose = "</w:body></w:document>";

std::string Doc(const std::string& body) { return kOpen + body + kClose; }
// `attrs` is pasted straight after "<w:p", so it must start with a space, and `inner` is not
// escaped, so markup in it becomes real elements.
std::string P(const std::string& inner, const std::string& attrs = "") {
  return "<w:p" + attrs + "><w:r><w:t>" + inner + "</w:t></w:r></w:p>";
}
std::string Fld(const std::string& type) {
  return "<w:r><w:fldChar w:fldCharType=\"" + type + "\"/></w:r>";
}
// `tcpr` lands ahead of the paragraph in the first cell only; the second cell stays the same, so a
// difference between two tables comes from that one cell.
std::string Tbl(const std::string& tcpr) {
  return "<w:tbl><w:tr><w:tc>" + tcpr + P("c") + "</w:tc><w:tc>" + P("d") + "</w:tc></w:tr></w:tbl>";
}
// Points at rId9, which Package never defines, so this picture is always a dangling reference
// here.
const std::string kImg = "<w:r><w:drawing><a:blip r:embed=\"rId9\"/></w:drawing></w:r>";

// Without `with_rels` the package has no relationships part at all, which is a different situation
// from a part that lacks one id. With it, rId1 is the only id that resolves.
FidelityPackage Package(bool with_rels) {
  FidelityPackage pkg;
  if (with_rels) {
    pkg.SetPart("word/_rels/document.xml.rels",
                document::testing::RelsXml({{"rId1", "http://example.com/"}}));
  }
  return pkg;
}

// Returns an empty string when the result is accepted, otherwise the refusal's message. `blocks`
// is written only on a refusal that carries a SpliceError, so a caller's vector stays as it was
// when the check passes.
std::string Check(const std::string& before, const std::string& after, bool rels = true,
                  std::vector<int64_t>* blocks = nullptr) {
  auto idx = BuildSourceIndex(before);
  // EXPECT rather than ASSERT, since the fatal form needs a function returning void. The call
  // below therefore has to cope with a missing index and passes null then.
  EXPECT_TRUE(idx.has_value());
  FidelityPackage pkg = Package(rels);
  auto r = CheckSplicedDocument(after, before, "word/document.xml", &pkg, idx ? &*idx : nullptr);
  if (r) return "";
  const SpliceError* se = FindSpliceError(r.error());
  EXPECT_NE(se, nullptr) << r.error().What();
  // The test has already failed at this point; returning the raw text still lets the caller's
  // comparison show what came back.
  if (se == nullptr) return r.error().What();
  EXPECT_EQ(se->code, 409);
  if (blocks != nullptr) *blocks = se->blocks;
  return se->message;
}

// Each case is a text before and after an edit, checked without the edits themselves, so the two
// are compared as whole documents.
TEST(SpliceChecksTest, FlawsTheEditIntroducesAreRefused) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::string want;
  };
  // Uses rId1, which the package defines, so the "identical" case also shows that a resolvable
  // link raises nothing.
  const std::string link = "<w:p><w:hyperlink r:id=\"rId1\">" + P("x") + "</w:hyperlink></w:p>";
  // Some cases differ only in order. A field whose end comes before its begin is refused though
  // both marks are there, while a bookmark whose end comes before its start passes. Table numbers
  // count body blocks from 1: in P, Tbl the table is block 2, and after a paragraph is inserted
  // before it block 2 is a paragraph, hence the refusal naming table 2. The "cut short" text stops
  // after 150 bytes, still inside the w:document start tag.
  const Case cases[] = {
      {"identical", Doc(P("a") + link), Doc(P("a") + link), ""},
      {"field end lost", Doc(P("a") + "<w:p>" + Fld("begin") + Fld("end") + "</w:p>"),
       Doc(P("a") + "<w:p>" + Fld("begin") + "</w:p>"),
       "Результат правки порвал поле: не закрыт w:fldChar begin."},
      {"field end without begin", Doc(P("a") + "<w:p>" + Fld("begin") + Fld("end") + "</w:p>"),
       Doc(P("a") + "<w:p>" + Fld("end") + Fld("begin") + "</w:p>"),
       "Результат правки порвал поле: end без begin."},
      {"bookmark end cut away",
       Doc("<w:p><w:bookmarkStart w:id=\"1\" w:name=\"b\"/><w:bookmarkEnd w:id=\"1\"/></w:p>"),
       Doc("<w:p><w:bookmarkStart w:id=\"1\" w:name=\"b\"/></w:p>"),
       "Результат правки разорвал диапазон закладки (bookmarkStart/bookmarkEnd)."},
      {"bookmark end before its start",
       Doc("<w:p><w:bookmarkStart w:id=\"1\" w:name=\"b\"/><w:bookmarkEnd w:id=\"1\"/></w:p>"),
       Doc("<w:p><w:bookmarkEnd w:id=\"1\"/><w:bookmarkStart w:id=\"1\" w:name=\"b\"/></w:p>"), ""},
      {"comment range cut",
       Doc("<w:p><w:commentRangeStart w:id=\"4\"/><w:commentRangeEnd w:id=\"4\"/></w:p>"),
       Doc("<w:p><w:commentRangeStart w:id=\"4\"/></w:p>"),
       "Результат правки разорвал диапазон комментария (commentRangeStart/commentRangeEnd)."},
      {"duplicate paragraph id", Doc(P("a", " w14:paraId=\"0A\"") + P("b", " w14:paraId=\"0B\"")),
       Doc(P("a", " w14:paraId=\"0A\"") + P("b", " w14:paraId=\"0A\"")),
       "Повторяющийся w14:paraId=0A в результате правки."},
      {"two bookmark starts with one id",
       Doc("<w:p><w:bookmarkStart w:id=\"3\"/><w:bookmarkEnd w:id=\"3\"/></w:p>" + P("x")),
       Doc("<w:p><w:bookmarkStart w:id=\"3\"/><w:bookmarkEnd w:id=\"3\"/></w:p>"
           "<w:p><w:bookmarkStart w:id=\"3\"/><w:bookmarkEnd w:id=\"3\"/></w:p>"),
       "Повторяющийся w:id=3 у <bookmarkStart> в результате правки."},
      {"empty ids are not counted", Doc(P("a")),
       Doc("<w:p><w:ins w:id=\"\"/><w:ins w:id=\"\"/></w:p>"), ""},
      {"cell gained a column span", Doc(P("a") + Tbl("")),
       Doc(P("a") + Tbl("<w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>")),
       "Структура таблицы 2 изменена."},
      {"paragraph inserted before a table", Doc(P("a") + Tbl("")), Doc(P("a") + P("b") + Tbl("")),
       "Структура таблицы 2 изменена."},
      {"picture relationship missing", Doc(P("a")), Doc("<w:p>" + kImg + "</w:p>"),
       "Ссылка r:embed=\"rId9\" не разрешается в связях главной части."},
      {"cut short", Doc(P("a")), Doc(P("a")).substr(0, 150),
       "Результат правки не является корректным XML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Check(c.before, c.after);
    // A wanted text ending in ": " is only a prefix: the XML reader's own description follows it,
    // and the test does not pin that wording.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // The refusal must also say which block is at fault. If the edit were accepted the vector would
  // stay empty and the comparison would fail.
  std::vector<int64_t> blocks;
  Check(Doc(P("a") + Tbl("")), Doc(P("a") + Tbl("<w:tcPr><w:vMerge/></w:tcPr>")), true, &blocks);
  EXPECT_EQ(blocks, std::vector<int64_t>{2});
}

TEST(SpliceChecksTest, RelationshipsOfTheMainPart) {
  // A missing relationships part does no harm by itself; it matters only once the result refers to
  // an id, as in the next check.
  EXPECT_EQ(Check(Doc(P("a")), Doc(P("b")), false), "");
  EXPECT_EQ(Check(Doc(P("a")), Doc("<w:p><w:hyperlink r:id=\"rId1\"/></w:p>"), false),
            "Ссылка r:id=\"rId1\" не разрешается в связях главной части.");
  EXPECT_EQ(Check(Doc(P("a")), Doc("<w:p><w:hyperlink r:id=\"rId1\"/></w:p>"), true), "");
}

// Given the edits that made the result, a result whose edits stay inside
// paragraphs that still read as one paragraph each needs no index of its
// own; any other is indexed and compared as before.
TEST(SpliceChecksTest, TablesWithTheEditsThatMadeTheResult) {
  const std::string before = Doc(P("a") + Tbl(""));
  auto idx = BuildSourceIndex(before);
  ASSERT_TRUE(idx.has_value());
  // Skips the 5 characters of "<w:t>" to land on the letter itself, so the range from text to text
  // + 1 covers just "a".
  const int64_t text = static_cast<int64_t>(before.find("<w:t>a")) + 5;
  // Skips the 6 characters of "<w:tc>", giving the place where cell properties belong; the edit
  // there has equal ends and so inserts without removing anything.
  const int64_t cell = static_cast<int64_t>(before.find("<w:tc>")) + 6;
  struct Case {
    std::string name;
    std::vector<ByteEdit> edits;
    std::string want;
  };
  // The split closes the first paragraph and opens another, turning P("a") into P("b") and P("c")
  // and pushing the table from block 2 to 3. In the last case the new "<w:r>" is still open when
  // the original "</w:t>" arrives, so the result is not well-formed.
  const Case cases[] = {
      {"text inside a paragraph", {{text, text + 1, "b", 0}}, ""},
      {"a paragraph split in two",
       {{text, text + 1, "b</w:t></w:r></w:p><w:p><w:r><w:t>c", 0}},
       "Структура таблицы 2 изменена."},
      {"a cell's properties",
       {{cell, cell, "<w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>", 0}},
       "Структура таблицы 2 изменена."},
      {"a paragraph that no longer closes",
       {{text, text + 1, "<w:r>", 0}},
       "Результат правки не является корректным XML: "},
  };
  FidelityPackage pkg = Package(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto after = ApplyByteEdits(before, c.edits);
    ASSERT_TRUE(after.has_value());
    // The edits must be the very ones that produced `after`; no source scan is passed here, which
    // leaves that combination to the next test.
    auto r = CheckSplicedDocument(*after, before, "word/document.xml", &pkg, &*idx, &c.edits);
    std::string got = r ? "" : r.error().What();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// With the source part read ahead and the edits that made the result, the
// checks answer as they do reading the result as a whole: when the changed
// paragraphs read alike before and after, and whenever they do not.
TEST(SpliceChecksTest, SourceReadAheadAnswersAsTheWholeResult) {
  // Despite its name, this opening tag does not declare w14, so w14:paraId in these cases uses an
  // undeclared prefix.
  const std::string w14 =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";
  // A complete pair, so inserting it a second time repeats the id without leaving a range open.
  const std::string bm = "<w:bookmarkStart w:id=\"3\"/><w:bookmarkEnd w:id=\"3\"/>";
  const std::string field =
      "<w:p>" + Fld("begin") + "<w:r><w:t>f</w:t></w:r>" + Fld("end") + "</w:p>";
  struct Case {
    std::string name;
    std::string before;
    std::string from;  // the text an edit replaces, searched from `after_mark`
    std::string to;
    // The default omits the closing ">", so it also matches a body tag that carries attributes.
    std::string after_mark = "<w:body";
  };
  // Replacements that add elements end in an open "<w:r><w:t>", which the untouched "</w:t></w:r>"
  // after the edit then closes.
  const Case cases[] = {
      {"text changed", Doc(P("a") + Tbl("") + field), "<w:t>a", "<w:t>b"},
      {"text in a cell", Doc(P("a") + Tbl("")), "<w:t>c", "<w:t>cc"},
      {"bookmark doubled", Doc("<w:p>" + bm + "</w:p>" + P("a")), "<w:t>a",
       "<w:t>a</w:t></w:r>" + bm + "<w:r><w:t>"},
      {"field end lost", Doc(field), Fld("end"), ""},
      {"prefix never declared", Doc(P("a")), "<w:t>a", "<w:t>a</w:t><q:t>"},
      {"picture without relationship", Doc(P("a")), "<w:r><w:t>a</w:t></w:r>", kImg},
      {"declaration inside the body",
       kOpen.substr(0, kOpen.size() - 8) + "<w:body xmlns:v=\"urn:v\">" + P("a") + kClose, "<w:t>a",
       "<w:t>b"},
      {"source without w14, edit after its first use",
       w14 + P("a", " w14:paraId=\"0A\"") + P("b", " w14:paraId=\"0B\"") + kClose, "<w:t>b",
       "<w:t>c"},
      {"source without w14, paraId doubled",
       w14 + P("a", " w14:paraId=\"0A\"") + P("b", " w14:paraId=\"0B\"") + kClose, "<w:t>b",
       "<w:t>b</w:t></w:r><w:bookmarkStart w14:paraId=\"0A\"/><w:r><w:t>", "0B"},
      {"source without w14, edit before its first use",
       w14 + P("a") + P("b", " w14:paraId=\"0B\"") + kClose, "<w:t>a", "<w:t>c"},
  };
  // Counts the refusals so that the comparison cannot succeed merely because both ways accept
  // everything; five of the ten cases are expected to pass.
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto idx = BuildSourceIndex(c.before);
    ASSERT_TRUE(idx.has_value()) << idx.error().What();
    // If the mark is missing, the inner search gives npos, the outer one starting there finds
    // nothing either, and the assertion below reports it.
    const size_t at = c.before.find(c.from, c.before.find(c.after_mark));
    ASSERT_NE(at, std::string::npos);
    const std::vector<ByteEdit> edits = {
        {static_cast<int64_t>(at), static_cast<int64_t>(at + c.from.size()), c.to, 0}};
    auto after = ApplyByteEdits(c.before, edits);
    ASSERT_TRUE(after.has_value());
    FidelityPackage pkg = Package(true);
    SourcePartScanPtr source = ScanSourcePart(c.before, "word/document.xml", &pkg);
    // Same texts, package and index as the next call, but without edits or scan, so any difference
    // between the answers comes from those two arguments.
    auto whole = CheckSplicedDocument(*after, c.before, "word/document.xml", &pkg, &*idx);
    auto ahead = CheckSplicedDocument(*after, c.before, "word/document.xml", &pkg, &*idx, &edits,
                                      source.get());
    EXPECT_EQ(ahead ? "" : ahead.error().What(), whole ? "" : whole.error().What());
    if (!whole) ++refused;
  }
  EXPECT_EQ(refused, 5);  // the doubled bookmark and paraId, the field, the prefix, the picture
}

// Flaws the source already had do not stop a save that adds none; one more
// of the same kind does.
TEST(SpliceChecksTest, FlawsTheSourceAlreadyHadPass) {
  // Holds one flaw of each kind: a repeated paraId, a bookmark never closed, a picture without a
  // relationship and a field never ended.
  const std::string flawed = P("x", " w14:paraId=\"0A\"") + P("y", " w14:paraId=\"0A\"") +
                             "<w:p><w:bookmarkStart w:id=\"1\"/></w:p>" + "<w:p>" + kImg + "</w:p>" +
                             "<w:p>" + Fld("begin") + "</w:p>";
  EXPECT_EQ(Check(Doc(P("a") + flawed), Doc(P("b") + flawed)), "");
  // The source has 0A twice and the result three times, so the increase is refused.
  EXPECT_EQ(Check(Doc(P("a") + flawed), Doc(P("a", " w14:paraId=\"0A\"") + flawed)),
            "Повторяющийся w14:paraId=0A в результате правки.");
  // The same unresolved rId9 goes from one use to two; an id already dangling in the source does
  // not excuse another reference to it.
  EXPECT_EQ(Check(Doc(P("a") + flawed), Doc("<w:p>" + kImg + "</w:p>" + flawed)),
            "Ссылка r:embed=\"rId9\" не разрешается в связях главной части.");
}

// A source that uses a prefix it never declares (w14 here) is still checked
// and saved.
TEST(SpliceChecksTest, UndeclaredPrefixOfTheSourceIsReadByItsUsualMeaning) {
  const std::string open =
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>";
  auto doc = [&](const std::string& body) { return open + body + kClose; };
  const std::string before = doc(P("a", " w14:paraId=\"0A\"") + P("b", " w14:paraId=\"0B\""));
  // Only the text changes and the two ids stay distinct, so the undeclared prefix alone is no
  // reason to refuse.
  EXPECT_EQ(Check(before, doc(P("c", " w14:paraId=\"0A\"") + P("b", " w14:paraId=\"0B\""))), "");
  // Changing 0B to 0A creates a duplicate, which shows that the ids are still read although w14 is
  // undeclared.
  EXPECT_EQ(Check(before, doc(P("a", " w14:paraId=\"0A\"") + P("b", " w14:paraId=\"0A\""))),
            "Повторяющийся w14:paraId=0A в результате правки.");
}

}  // namespace
}  // namespace quorel::docedit
