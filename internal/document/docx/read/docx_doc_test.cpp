/*
 * Builds small ZIP packages in memory, runs them through ParseDocx or ReadDocxParts, and checks
 * either the exact refusal or the resulting model. The first tests probe package limits and part
 * names from both sides of each bound. The later ones cover what depends on the order of steps
 * inside one read: style stores, picture bytes handed over at the end, headers shared between
 * sections, and the memory budget charged along the way. Tests keep no common state; the helpers
 * below only supply a default package whose first text is "Hello".
 */
#include "internal/document/docx/read/docx_doc.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/document/testing/raw_zip.h"

namespace quorel::document {
namespace {

using testing::BuildRawZip;
using testing::MiniDocx;
using testing::RawZipEntry;

const char kOneParagraph[] = "<w:p><w:r><w:t>Hello</w:t></w:r></w:p>";

std::string DocumentXml(const std::string& body) {
  return std::string("<w:document ") + testing::kWordNs + "><w:body>" + body +
         "</w:body></w:document>";
}

// The empty third field claims no uncompressed size of its own; a number there is what the entry
// declares, whatever its data really holds. The last field is the ZIP method: 0 is stored, 8 is
// deflate.
std::vector<RawZipEntry> Basic(std::string main_name = "word/document.xml",
                               std::string main = DocumentXml(kOneParagraph)) {
  return {{std::move(main_name), std::move(main), {}, 8}};
}

// Gives an empty string when there is no paragraph or segment, so a read that lost the text shows
// up as a failed comparison instead of an access past the end.
std::string FirstText(const DocxDoc& doc) {
  if (doc.paras.empty() || doc.paras[0].segs.empty()) return {};
  return doc.paras[0].segs[0].text;
}

TEST(DocxPackageTest, BadPackagesGiveThePackageErrors) {
  std::string good = MiniDocx(kOneParagraph);
  std::vector<RawZipEntry> many = Basic();
  // With the main part from Basic this makes 1 + 1024 = 1025 entries, one past kMaxDocxParts.
  for (int i = 0; i < 1024; ++i) many.push_back({"f/" + std::to_string(i), "x", {}, 0});
  std::vector<RawZipEntry> deep = Basic();
  std::string nested;
  // About 7 MB of opening tags, well under the part size limit, so the nesting limit is what
  // refuses it. The tags are never closed: the depth error has to come before the parser could
  // reach the mismatched end.
  for (int i = 0; i < 1'000'000; ++i) nested += "<w:sdt>";
  deep[0].data = DocumentXml(nested);

  struct Case {
    std::string name;
    std::string package;
    std::string want;
  };
  // Cutting 30 bytes removes the 22-byte end record that libzip needs to find the directory. Of
  // the three 60 MiB claims, "a" uses an unreadable method yet still counts, since ReadParts adds
  // the declared size before opening the entry: 60 + 60 = 120 passes, 180 exceeds 128. Were "a"
  // not counted, "b" and "c" would fit and the error would be a missing main part. The entry
  // declaring 1000 bytes is refused once ReadEntry holds 1001.
  const std::vector<Case> cases = {
      {"not a zip", "hello, world", "docx: not a valid zip: Not a zip archive"},
      {"empty bytes", "", "docx: not a valid zip: Not a zip archive"},
      {"truncated archive", good.substr(0, good.size() - 30),
       "docx: not a valid zip: Not a zip archive"},
      {"1025 members", BuildRawZip(many), "docx: too many parts (1025 > 1024)"},
      {"declared 64 MiB + 1",
       BuildRawZip({{"word/media/big.bin", "x", uint64_t{67'108'865}, 8}}),
       "docx: part \"word/media/big.bin\" too large (67108865 bytes)"},
      {"declared sizes past 128 MiB",
       BuildRawZip({{"a", "x", uint64_t{60} << 20, 18},
                    {"b", "x", uint64_t{60} << 20, 8},
                    {"c", "x", uint64_t{60} << 20, 8}}),
       "docx: uncompressed package too large"},
      {"member inflating past its declared size",
       BuildRawZip({{"word/media/bomb.bin", std::string(1 << 20, '\0'), uint64_t{1000}, 8}}),
       "docx: part \"word/media/bomb.bin\" exceeds size limit"},
      {"no main part", BuildRawZip({{"word/other.xml", "<a/>", {}, 8}}),
       "docx: main document part \"word/document.xml\" not found"},
      {"main part of zero bytes", BuildRawZip(Basic("word/document.xml", "")),
       "docx: parse word/document.xml: empty XML document"},
      {"no body", BuildRawZip(Basic("word/document.xml", "<w:document/>")),
       "docx: <w:body> not found"},
      {"invalid UTF-8",
       BuildRawZip(Basic("word/document.xml", DocumentXml("<w:p><w:r><w:t>\xc3\x28</w:t></w:r></w:p>"))),
       "docx: parse word/document.xml: XML syntax error on line 1: not well-formed (invalid token)"},
      {"a million levels deep", BuildRawZip(deep),
       "docx: parse word/document.xml: XML nesting deeper than 512 elements"},
      {"document type declaration",
       BuildRawZip(Basic("word/document.xml",
                         "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
                             DocumentXml("<w:p><w:r><w:t>&b;</w:t></w:r></w:p>"))),
       "docx: parse word/document.xml: XML document type declarations are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseDocx(c.package, false);
    ASSERT_FALSE(doc);
    // Compares the whole message, including the causes worded by libzip and the XML parser, so a
    // change in either wording fails here.
    EXPECT_EQ(doc.error().What(), c.want);
  }
}

TEST(DocxPackageTest, PackagesThatStillRead) {
  std::vector<RawZipEntry> exactly = Basic();
  // 1 + 1023 = 1024 entries, exactly the limit; the check refuses only counts above it.
  for (int i = 0; i < 1023; ++i) exactly.push_back({"f/" + std::to_string(i), "x", {}, 0});

  std::vector<RawZipEntry> unsupported = Basic();
  // Method 18 makes the entry unreadable, so ReadParts notes it as damaged and goes on. Damage
  // turns into an error only when it hits the main part.
  unsupported.push_back({"word/media/odd.bin", "zzz", {}, 18});

  std::vector<RawZipEntry> duplicate = Basic("word/document.xml", DocumentXml("<w:p><w:r><w:t>first</w:t></w:r></w:p>"));
  // Both entries normalize to one name and insert_or_assign lets the second replace the first.
  // Keeping the first would give "first" below instead of "Hello".
  duplicate.push_back({"word/document.xml", DocumentXml(kOneParagraph), {}, 8});

  struct Case {
    std::string name;
    std::vector<RawZipEntry> entries;
  };
  // 67,108,864 bytes is exactly 64 MiB and passes the size check, which refuses only larger
  // claims. The slash and backslash cases rely on NormalizePartName being applied both to the
  // table's keys and to the name looked up.
  const std::vector<Case> cases = {
      {"exactly 1024 members", exactly},
      {"declared exactly 64 MiB but shorter (left out, not refused)",
       [] {
         auto e = Basic();
         e.push_back({"word/media/liar.bin", "short", uint64_t{67'108'864}, 8});
         return e;
       }()},
      {"unsupported compression method", unsupported},
      {"leading slash", Basic("/word/document.xml")},
      {"backslashes", Basic("word\\document.xml")},
      {"duplicate names: the later wins", duplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseDocx(BuildRawZip(c.entries), false);
    ASSERT_TRUE(doc) << doc.error().What();
    EXPECT_EQ(FirstText(*doc), "Hello");
  }
}

TEST(DocxPackageTest, PartTableKeepsEmptyPartsAndSkipsUnreadable) {
  // The first entry inflates to nothing, which is a successful read of zero bytes and is kept. The
  // second cannot be opened and is dropped; ReadDocxParts passes no map for damage, so the reason
  // is dropped with it.
  auto parts = ReadDocxParts(BuildRawZip({{"a.xml", "", {}, 0},
                                          {"b.bin", "zz", {}, 18},
                                          {"\\c\\d.xml", "<c/>", {}, 8}}));
  ASSERT_TRUE(parts) << parts.error().What();
  EXPECT_TRUE(parts->contains("a.xml"));
  EXPECT_FALSE(parts->contains("b.bin"));
  // The name is stored as \c\d.xml: the leading separator goes and the other becomes a slash.
  EXPECT_EQ(parts->at("c/d.xml"), "<c/>");
}

TEST(DocxPackageTest, MainPartFoundThroughPackageRelationships) {
  std::string rels =
      "<Relationships><Relationship Id=\"r\" Type=\"http://x/officeDocument\" "
      "Target=\"/word/main.xml\"/></Relationships>";
  // There is no word/document.xml here, so falling back to the usual name would find nothing;
  // "Hello" can only come from following the relationship. Its Type is not the standard's full
  // URI, so the lookup must not insist on that.
  auto doc = ParseDocx(BuildRawZip({{"_rels/.rels", rels, {}, 8},
                                    {"word/main.xml", DocumentXml(kOneParagraph), {}, 8}}),
                       false);
  ASSERT_TRUE(doc) << doc.error().What();
  EXPECT_EQ(FirstText(*doc), "Hello");
}

TEST(DocxPackageTest, StoresOnlyWhenAskedAndMalformedStylesAreDropped) {
  std::string styles = std::string("<w:styles ") + testing::kWordNs +
                       "><w:style w:type=\"paragraph\" w:styleId=\"H\"><w:name w:val=\"heading 1\"/>"
                       "</w:style></w:styles>";
  std::string pkg = MiniDocx("<w:p><w:pPr><w:pStyle w:val=\"H\"/></w:pPr><w:r><w:t>T</w:t></w:r></w:p>",
                             {}, {{"word/styles.xml", styles}, {"word/numbering.xml", "<broken"}});
  auto plain = ParseDocx(pkg, false);
  ASSERT_TRUE(plain);
  // The heading level comes from the small style table that ReadDocx builds for the body in both
  // modes, so it is set even though the full store stays empty.
  EXPECT_EQ(plain->paras[0].heading, 1);
  EXPECT_EQ(plain->styles.Len(), 0u);
  auto full = ParseDocx(pkg, true);
  ASSERT_TRUE(full) << full.error().What();
  EXPECT_EQ(full->styles.Len(), 1u);
  // The result of parsing numbering is deliberately ignored: broken XML leaves this store empty,
  // while the styles parsed before it are kept.
  EXPECT_EQ(full->numbering.NumLen(), 0u);
}

// Pictures get their part's bytes once the read is over: the same part shown
// twice, under another extension, and even a part that is also read as the
// styles part, each shows the whole bytes.
TEST(DocxPackageTest, EveryPictureOfAPartShowsItsBytes) {
  const std::string png = "\x89PNG\r\n\x1a\nbytes";
  std::string styles = std::string("<w:styles ") + testing::kWordNs +
                       "><w:style w:type=\"paragraph\" w:styleId=\"H\"><w:name w:val=\"heading 1\"/>"
                       "</w:style></w:styles>";
  auto pic = [](const char* id) {
    return std::string("<w:r><w:drawing><a:blip r:embed=\"") + id + "\"/></w:drawing></w:r>";
  };
  // Segments 0 and 1 show one picture, 2 the same part through another target, and 3 the styles
  // part, which the heading and the style store also need.
  std::string body = "<w:p><w:pPr><w:pStyle w:val=\"H\"/></w:pPr>" + pic("a") + pic("a") + pic("b") +
                     pic("s") + "</w:p>";
  // "b" names the same part through a backslash, which also gives it an
  // extension of its own.
  auto doc = ParseDocx(MiniDocx(body, {{"a", "media.x/p"}, {"b", "media.x\\p"}, {"s", "styles.xml"}},
                                {{"word/media.x/p", png}, {"word/styles.xml", styles}}),
                       true);
  ASSERT_TRUE(doc) << doc.error().What();
  const auto& segs = doc->paras.at(0).segs;
  ASSERT_EQ(segs.size(), 4u);
  // Segment 2 has a picture object of its own. FillPictures moves the part's bytes into the first
  // picture and copies them from there into the second, since the table's string has been emptied
  // by then.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(segs[i].image) << i;
    EXPECT_EQ(segs[i].image->data, png) << i;
  }
  EXPECT_EQ(segs[0].image, segs[1].image);  // one picture per part and extension
  EXPECT_EQ(segs[0].image->ext, "png");  // sniffed
  EXPECT_EQ(segs[2].image->ext, "x\\p");
  ASSERT_TRUE(segs[3].image);
  EXPECT_EQ(segs[3].image->data, styles);
  EXPECT_EQ(doc->paras[0].heading, 1);
  // The full store is parsed after the body, so this holds only because FillPictures runs last.
  // Moving the bytes out sooner would leave no styles XML to parse.
  EXPECT_EQ(doc->styles.Len(), 1u);
}

// A million sections all showing one header: the header is parsed once and
// every section shows the very same list.
TEST(DocxPackageTest, AMillionSectionsShareOneHeader) {
  std::string body;
  // One section takes 60 bytes, so the body is 60,000,000 bytes against a limit of 67,108,864.
  // Prefixes would add 16 bytes to each and bring it to about 76 million, past the limit.
  const int kSections = 1'000'000;
  body.reserve(kSections * 64);
  for (int i = 0; i < kSections; ++i) {
    // Without prefixes, to stay under the part size limit: names are local.
    body += "<p><pPr><sectPr><headerReference id=\"h\"/></sectPr></pPr></p>";
  }
  std::string header = std::string("<w:hdr ") + testing::kWordNs +
                       "><w:p><w:r><w:t>Top</w:t></w:r><w:bookmarkStart w:id=\"1\"/></w:p></w:hdr>";
  auto doc = ParseDocx(MiniDocx(body, {{"h", "header1.xml"}}, {{"word/header1.xml", header}}), false);
  ASSERT_TRUE(doc) << doc.error().What();
  ASSERT_EQ(doc->paras.size(), size_t{kSections});
  // The reference carries no type, and HdrTypeOf files that under "default".
  const SharedParagraphs& first = doc->paras.front().sect_pr->headers.at("default");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].segs[0].text, "Top");
  // SameList asks for the same shared list, not an equal one; a header parsed again would have
  // equal text but fail here.
  EXPECT_TRUE(doc->paras.back().sect_pr->headers.at("default").SameList(first));
  EXPECT_EQ(doc->raw.size(), 1u);  // the header's one verbatim piece, once
}

TEST(DocxPackageTest, AHeaderShowingItselfIsReadOnce) {
  std::string header = std::string("<w:hdr ") + testing::kWordNs +
                       "><w:p><w:pPr><w:sectPr><w:headerReference r:id=\"h\"/></w:sectPr></w:pPr>"
                       "<w:r><w:t>Loop</w:t></w:r></w:p></w:hdr>";
  auto doc = ParseDocx(MiniDocx("<w:sectPr><w:headerReference r:id=\"h\"/></w:sectPr>",
                                {{"h", "header1.xml"}}, {{"word/header1.xml", header}}),
                       false);
  ASSERT_TRUE(doc) << doc.error().What();
  // The body holds no paragraph, only a w:sectPr, which still yields a paragraph of its own to
  // carry the section.
  const auto& hdr = doc->paras.at(0).sect_pr->headers.at("default");
  ASSERT_EQ(hdr.size(), 1u);
  EXPECT_EQ(hdr[0].segs[0].text, "Loop");
  ASSERT_TRUE(hdr[0].sect_pr);
  // The inner section is kept, but its reference to the part being read is left out, which ends
  // the recursion.
  EXPECT_TRUE(hdr[0].sect_pr->headers.empty());
}

// A small file whose main part inflates to megabytes of empty paragraphs
// would build a model tens of times its size: the read is refused once what
// it builds passes the budget its size allows. The same paragraphs in a
// table (one block whose tree alone is large) are refused the same way.
TEST(DocxPackageTest, APartOfTinyElementsIsRefusedByItsMemoryBudget) {
  // 3 MiB gives 524,288 paragraphs of 6 bytes, or about 449,000 cells of 7 bytes.
  const size_t kBytes = size_t{3} << 20;
  std::string paras;
  paras.reserve(kBytes);
  while (paras.size() < kBytes) paras += "<w:p/>";
  std::string cells = "<w:tbl><w:tr>";
  cells.reserve(kBytes);
  while (cells.size() < kBytes) cells += "<w:tc/>";
  cells += "</w:tr></w:tbl>";
  for (const std::string* body : {&paras, &cells}) {
    std::string package = MiniDocx(*body);
    // Confirms that the input really is small: at least 48 times smaller than the XML it inflates
    // to.
    EXPECT_LT(package.size(), size_t{64} << 10);
    auto doc = ParseDocx(package, true);
    ASSERT_FALSE(doc) << "read " << doc->paras.size() << " paragraphs";
    EXPECT_TRUE(doc.error().What().starts_with("docx: документ слишком сложен для чтения"))
        << doc.error().What();
  }
}

// The styles, numbering and relationships parts of a small file may inflate
// to megabytes of tiny elements too: what their reading builds, one
// element's tree or the stores, is charged to the same budget as the body,
// and passing it refuses the read the same way. Many distinct styles build
// a large store only when the full stores are read.
TEST(DocxPackageTest, StylesNumberingAndRelationshipsOfTinyElementsAreRefusedByTheBudget) {
  const size_t kBytes = size_t{3} << 20;
  // Repeats a 4-byte element until the text reaches 3 MiB, about 786,000 of them inside one
  // parent, so that a single element's tree carries the cost.
  auto tiny = [&](const std::string& open, const std::string& close) {
    std::string s = open;
    s.reserve(kBytes + close.size());
    while (s.size() < kBytes) s += "<a/>";
    return s + close;
  };
  std::string styles = std::string("<w:styles ") + testing::kWordNs + ">";
  std::string many_styles = styles;
  many_styles.reserve(kBytes + 16);
  for (int i = 0; many_styles.size() < kBytes; ++i) {
    // The ids must differ so that the store has to hold an entry for each; at roughly 29 bytes
    // apiece that makes a little over 100,000 styles.
    many_styles += "<w:style w:styleId=\"s" + std::to_string(i) + "\"/>";
  }
  many_styles += "</w:styles>";
  struct Case {
    std::string part;
    std::string data;
    bool plain_refused;  // also when only the heading table is read
  };
  const std::vector<Case> cases = {
      {"word/styles.xml", tiny(styles + "<w:latentStyles>", "</w:latentStyles></w:styles>"), true},
      {"word/numbering.xml",
       tiny(std::string("<w:numbering ") + testing::kWordNs + "><w:abstractNum w:abstractNumId=\"1\">",
            "</w:abstractNum></w:numbering>"),
       true},
      {"word/_rels/document.xml.rels", tiny("<Relationships><x>", "</x></Relationships>"), true},
      {"word/_rels/header1.xml.rels", tiny("<Relationships><x>", "</x></Relationships>"), true},
      {"word/styles.xml", many_styles, false},
  };
  const std::string header = std::string("<w:hdr ") + testing::kWordNs + "><w:p/></w:hdr>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    // The section must reference the header, because a header's own relationships are read only
    // when the header is; otherwise the header1.xml.rels case would build nothing.
    std::map<std::string, std::string> parts = {
        {"word/document.xml",
         DocumentXml("<w:p/><w:sectPr><w:headerReference w:type=\"default\" r:id=\"h\"/></w:sectPr>")},
        {"word/_rels/document.xml.rels", testing::RelsXml({{"h", "header1.xml"}})},
        {"word/header1.xml", header}};
    // Adds the heavy part or replaces the base one. Replacing document.xml.rels also loses the
    // link to the header, which does not matter: the budget is checked right after relationships,
    // styles and numbering, before the body.
    parts[c.part] = c.data;
    std::vector<RawZipEntry> entries;
    for (const auto& [name, data] : parts) entries.push_back({name, data, {}, 8});
    std::string package = BuildRawZip(entries);
    EXPECT_LT(package.size(), kBytes / 8);
    for (bool with_styles : {true, false}) {
      SCOPED_TRACE(with_styles ? "with styles" : "plain");
      auto doc = ParseDocx(package, with_styles);
      // Only the many-styles case gets here: the heading table fits the budget, while the full
      // store, parsed after the body, passes it.
      if (!with_styles && !c.plain_refused) {
        EXPECT_TRUE(doc) << doc.error().What();
        continue;
      }
      ASSERT_FALSE(doc) << "read " << doc->paras.size() << " paragraphs";
      EXPECT_TRUE(doc.error().What().starts_with("docx: документ слишком сложен для чтения"))
          << doc.error().What();
    }
  }
}

}  // namespace
}  // namespace quorel::document
