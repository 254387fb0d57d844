#include "internal/docedit/fidelity.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "internal/docedit/deflate_member.h"
#include "internal/docedit/records.h"
#include "internal/docedit/testing/round_trip.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

using document::testing::BuildRawZip;
using document::testing::RawZipEntry;
using testing::CompressedMembers;
using testing::ExpectNoEditRoundTrip;

const std::string kDocXml = std::string("<w:document ") + document::testing::kWordNs +
                            "><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:body></w:document>";

RawZipEntry Main(std::string name = "word/document.xml") {
  return {std::move(name), kDocXml, {}, 8};
}

std::string PackageRels(std::string_view target) {
  return std::string(
             "<?xml version=\"1.0\"?><Relationships "
             "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
             "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
             "2006/relationships/officeDocument\" Target=\"") +
         std::string(target) + "\"/></Relationships>";
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FidelityTest, BadPackagesAreRefusedWithTheirReason) {
  std::vector<RawZipEntry> many = {Main()};
  for (int i = 0; i < 1024; ++i) many.push_back({"f/" + std::to_string(i), "x", {}, 0});
  struct Case {
    std::string name;
    std::string package;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not a zip", "hello, world", "docx fidelity: not a valid zip: Not a zip archive"},
      {"empty", "", "docx fidelity: not a valid zip: Not a zip archive"},
      {"1025 members", BuildRawZip(many), "docx fidelity: too many parts (1025 > 1024)"},
      {"declared 64 MiB + 1",
       BuildRawZip({Main(), {"word/media/big.bin", "x", uint64_t{67'108'865}, 8}}),
       "docx fidelity: part \"word/media/big.bin\" too large (67108865 bytes)"},
      {"declared total past 128 MiB",
       BuildRawZip({Main(),
                    {"a", "x", uint64_t{60} << 20, 8},
                    {"b", "x", uint64_t{60} << 20, 8},
                    {"c", "x", uint64_t{60} << 20, 8}}),
       "docx fidelity: uncompressed package too large"},
      {"inflates past its declared size",
       BuildRawZip(
           {Main(), {"word/media/bomb.bin", std::string(1 << 20, '\0'), uint64_t{1000}, 8}}),
       "docx fidelity: part \"word/media/bomb.bin\" exceeds size limit"},
      {"no main part", BuildRawZip({{"word/other.xml", "<a/>", {}, 8}}),
       "docx fidelity: main document part \"word/document.xml\" not found"},
      {"main part named by the package relationships is absent",
       BuildRawZip({{"_rels/.rels", PackageRels("/word/main.xml"), {}, 8}, Main()}),
       "docx fidelity: main document part \"word/main.xml\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkg = LoadDocxFidelity(c.package);
    ASSERT_FALSE(pkg);
    EXPECT_EQ(pkg.error().What(), c.want);
    EXPECT_EQ(FindSpliceError(pkg.error()), nullptr);
  }
}

TEST(FidelityTest, UnreadableMembersAreErrorsNotSkipped) {
  auto odd = LoadDocxFidelity(BuildRawZip({Main(), {"word/media/odd.bin", "zzz", {}, 18}}));
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().What(),
              ::testing::StartsWith("docx fidelity: open part \"word/media/odd.bin\": "));
  // A member shorter than it declares cannot be trusted either.
  auto liar =
      LoadDocxFidelity(BuildRawZip({Main(), {"word/media/liar.bin", "short", uint64_t{1000}, 0}}));
  ASSERT_FALSE(liar);
  EXPECT_THAT(liar.error().What(),
              ::testing::StartsWith("docx fidelity: read part \"word/media/liar.bin\": "));
}

TEST(FidelityTest, PasswordProtectedDocumentIsRefusedAsEncrypted) {
  std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  auto pkg = LoadDocxFidelity(ole);
  ASSERT_FALSE(pkg);
  const SpliceError* se = FindSpliceError(pkg.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 409);
  EXPECT_EQ(pkg.error().What(), kRefusalEncrypted);
}

TEST(FidelityTest, LimitsHoldExactly) {
  std::vector<RawZipEntry> exactly = {Main()};
  for (int i = 0; i < 1023; ++i) exactly.push_back({"f/" + std::to_string(i), "x", {}, 0});
  EXPECT_TRUE(LoadDocxFidelity(BuildRawZip(exactly)));
  auto at_limit = LoadDocxFidelity(
      BuildRawZip({Main(), {"word/media/big.bin", std::string(67'108'864, 'a'), {}, 8}}));
  ASSERT_TRUE(at_limit) << at_limit.error().What();
  EXPECT_EQ(at_limit->Part("word/media/big.bin")->size(), 67'108'864u);
}

TEST(FidelityTest, MainPartNames) {
  struct Case {
    std::string name;
    std::vector<RawZipEntry> entries;
    std::string want;
  };
  std::string word_rels_bare = PackageRels("main.xml");
  std::string word_rels_slash = PackageRels("/word/main.xml");
  const std::vector<Case> cases = {
      {"backslashes and a leading backslash", {Main("\\word\\document.xml")}, "word/document.xml"},
      {"no package relationships", {Main()}, "word/document.xml"},
      {"package relationships with a leading slash",
       {{"_rels/.rels", PackageRels("/word/main.xml"), {}, 8}, Main("word/main.xml")},
       "word/main.xml"},
      {"word relationships, bare file name",
       {{"word/_rels/document.xml.rels", word_rels_bare, {}, 8}, Main("word/main.xml")},
       "word/main.xml"},
      {"word relationships, slash and word/",
       {{"word/_rels/document.xml.rels", word_rels_slash, {}, 8}, Main("word/main.xml")},
       "word/main.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = BuildRawZip(c.entries);
    auto pkg = LoadDocxFidelity(zip);
    ASSERT_TRUE(pkg) << pkg.error().What();
    EXPECT_EQ(pkg->MainDocumentName(), c.want);
    ExpectNoEditRoundTrip(zip, c.name);
  }
}

TEST(FidelityTest, SavedArchiveKeepsNamesOrderAndBytes) {
  std::string stored_and_deflated = BuildRawZip({
      {"[Content_Types].xml", "<Types/>", {}, 0},
      {"word/", "", {}, 0},
      Main(),
      {"word/media/image1.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), {}, 0},
      {"customXml/item1.xml", "<?xml version=\"1.0\"?>\r\n<a  b='1' />\n", {}, 8},
      {"empty.bin", "", {}, 8},
  });
  ExpectNoEditRoundTrip(stored_and_deflated, "stored, deflated, folder and empty members");

  auto pkg = LoadDocxFidelity(stored_and_deflated);
  ASSERT_TRUE(pkg);
  EXPECT_THAT(pkg->Names(),
              ::testing::ElementsAre("[Content_Types].xml", "word/", "word/document.xml",
                                     "word/media/image1.png", "customXml/item1.xml", "empty.bin"));
  EXPECT_EQ(*pkg->Part("word/"), "");
}

// A member named like a folder that holds bytes keeps them, stored or
// deflated, changed part or not; a true folder entry stays empty.
TEST(FidelityTest, FolderNamedMembersKeepTheirBytes) {
  std::string zip = BuildRawZip({{"word/", "", {}, 0},
                                 Main(),
                                 {"word/dir/", "deflated bytes", {}, 8},
                                 {"word/stored/", "stored bytes", {}, 0}});
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "main part changed" : "no change");
    auto pkg = LoadDocxFidelity(zip);
    ASSERT_TRUE(pkg) << pkg.error().What();
    EXPECT_EQ(*pkg->Part("word/dir/"), "deflated bytes");
    if (edited) pkg->SetPart("word/document.xml", kDocXml + " ");
    auto saved = SaveDocxFidelity(*pkg);
    ASSERT_TRUE(saved) << saved.error().What();
    auto again = LoadDocxFidelity(*saved);
    ASSERT_TRUE(again) << again.error().What();
    EXPECT_THAT(again->Names(),
                ::testing::ElementsAre("word/", "word/document.xml", "word/dir/", "word/stored/"));
    EXPECT_EQ(*again->Part("word/"), "");
    EXPECT_EQ(*again->Part("word/dir/"), "deflated bytes");
    EXPECT_EQ(*again->Part("word/stored/"), "stored bytes");
  }
}

TEST(FidelityTest, MemberNamesKeepTheirBytes) {
  // UTF-8 and a byte that is not (an old archiver's code page) alike.
  std::string zip = BuildRawZip(
      {Main(), {"word/media/картинка.png", "p", {}, 8}, {"custom/\x80\xff.bin", "b", {}, 0}});
  auto pkg = LoadDocxFidelity(zip);
  ASSERT_TRUE(pkg) << pkg.error().What();
  auto saved = SaveDocxFidelity(*pkg);
  ASSERT_TRUE(saved);
  auto again = LoadDocxFidelity(*saved);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_THAT(again->Names(), ::testing::ElementsAre("word/document.xml", "word/media/картинка.png",
                                                     "custom/\x80\xff.bin"));
  EXPECT_EQ(*again->Part("custom/\x80\xff.bin"), "b");
}

TEST(FidelityTest, DuplicateNamesKeepTheFirstPlaceAndTheLastBytes) {
  std::string zip =
      BuildRawZip({{"a.xml", "<first/>", {}, 8}, Main(), {"\\a.xml", "<second/>", {}, 8}});
  auto pkg = LoadDocxFidelity(zip);
  ASSERT_TRUE(pkg);
  EXPECT_THAT(pkg->Names(), ::testing::ElementsAre("a.xml", "word/document.xml"));
  EXPECT_EQ(*pkg->Part("a.xml"), "<second/>");
  auto saved = SaveDocxFidelity(*pkg);
  ASSERT_TRUE(saved);
  auto again = LoadDocxFidelity(*saved);
  ASSERT_TRUE(again);
  EXPECT_THAT(again->Names(), ::testing::ElementsAre("a.xml", "word/document.xml"));
  EXPECT_EQ(*again->Part("a.xml"), "<second/>");
}

TEST(FidelityTest, SetPartKeepsPlaceOrAppends) {
  auto pkg =
      LoadDocxFidelity(BuildRawZip({{"a.xml", "<a/>", {}, 8}, Main(), {"z.xml", "<z/>", {}, 8}}));
  ASSERT_TRUE(pkg);
  pkg->SetPart("/word/document.xml", "<changed/>");
  pkg->SetPart("\\new\\part.xml", "<new/>");
  EXPECT_EQ(pkg->Part("/word/document.xml"), nullptr);  // lookups take the name as given
  auto saved = SaveDocxFidelity(*pkg);
  ASSERT_TRUE(saved);
  auto again = LoadDocxFidelity(*saved);
  ASSERT_TRUE(again);
  EXPECT_THAT(again->Names(),
              ::testing::ElementsAre("a.xml", "word/document.xml", "z.xml", "new/part.xml"));
  EXPECT_EQ(*again->Part("word/document.xml"), "<changed/>");
  EXPECT_EQ(*again->Part("new/part.xml"), "<new/>");
}

// An archive written by libzip with each member's own method and level.
struct LevelEntry {
  std::string name;
  std::string data;
  int32_t method;
  uint32_t level;
};
std::string ZipAtLevels(const std::vector<LevelEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  for (const LevelEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.method, e.level);
  }
  zip_close(za);
  zip_source_open(buffer);
  std::string out(1 << 20, '\0');
  out.resize(static_cast<size_t>(zip_source_read(buffer, out.data(), out.size())));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&err);
  return out;
}

TEST(FidelityTest, UnchangedMembersKeepTheirCompressedData) {
  uint64_t seed = 7;
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    text += "<w:t>" + std::to_string(seed >> 50) + (i % 3 ? " word" : " другое") + "</w:t>";
  }
  // Deflated at the fastest level, which a writer deflating afresh would
  // not reproduce; a stored member.
  std::string zip =
      ZipAtLevels({{"[Content_Types].xml", "<Types>" + text + "</Types>", ZIP_CM_DEFLATE, 1},
                   {"word/document.xml", kDocXml, ZIP_CM_DEFLATE, 1},
                   {"customXml/item1.xml", text, ZIP_CM_DEFLATE, 1},
                   {"word/media/image1.png", text.substr(0, 999), ZIP_CM_STORE, 0}});
  auto pkg = LoadDocxFidelity(zip);
  ASSERT_TRUE(pkg) << pkg.error().What();
  const auto before = CompressedMembers(zip);
  ASSERT_EQ(before.size(), 4u);
  ExpectNoEditRoundTrip(zip, "members deflated at level 1");

  const std::string changed = std::string("<w:document ") + document::testing::kWordNs +
                              "><w:body><w:p><w:r>" + text + "</w:r></w:p></w:body></w:document>";
  pkg->SetPart("word/document.xml", changed);
  auto saved = SaveDocxFidelity(*pkg);
  ASSERT_TRUE(saved) << saved.error().What();
  const auto after = CompressedMembers(*saved);
  ASSERT_EQ(after.size(), 4u);
  for (const char* name : {"[Content_Types].xml", "customXml/item1.xml"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(after.at(name).first, ZIP_CM_DEFLATE);
    EXPECT_TRUE(after.at(name).second == before.at(name).second);
  }
  EXPECT_EQ(after.at("word/media/image1.png").first, ZIP_CM_DEFLATE);
  EXPECT_EQ(after.at("word/document.xml").first, ZIP_CM_DEFLATE);
  auto again = LoadDocxFidelity(*saved);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_TRUE(*again->Part("word/document.xml") == changed);
  EXPECT_TRUE(*again->Part("customXml/item1.xml") == text);
  EXPECT_TRUE(*again->Part("word/media/image1.png") == text.substr(0, 999));
  // Replaced again with the bytes it first had, a part is still written
  // from the replacement.
  again->SetPart("customXml/item1.xml", text);
  auto resaved = SaveDocxFidelity(*again);
  ASSERT_TRUE(resaved);
  auto third = LoadDocxFidelity(*resaved);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third->Part("customXml/item1.xml") == text);
}

// A member whose directory entry names a compressed size past the archive's
// end reads (its data ends before that), so the package loads; the save
// cannot copy it as it was stored and writes every part from its bytes.
TEST(FidelityTest, AMemberThatCannotBeCopiedAsStoredIsWrittenFromItsBytes) {
  const std::string item = "<item>" + std::string(3000, 'x') + "</item>";
  std::string zip = ZipAtLevels({{"[Content_Types].xml", "<Types/>", ZIP_CM_DEFLATE, 1},
                                 {"word/document.xml", kDocXml, ZIP_CM_DEFLATE, 1},
                                 {"customXml/item1.xml", item, ZIP_CM_DEFLATE, 1}});
  // The central directory's record of the item: its compressed size (at 20).
  const std::string name = "customXml/item1.xml";
  size_t at = zip.find(std::string("PK\x01\x02"));
  while (at != std::string::npos && zip.compare(at + 46, name.size(), name) != 0) {
    at = zip.find(std::string("PK\x01\x02"), at + 4);
  }
  ASSERT_NE(at, std::string::npos);
  const uint32_t huge = 0x02000000;
  for (int i = 0; i < 4; ++i) zip[at + 20 + i] = static_cast<char>((huge >> (8 * i)) & 0xFF);

  auto pkg = LoadDocxFidelity(zip);
  ASSERT_TRUE(pkg) << pkg.error().What();
  auto saved = SaveDocxFidelity(*pkg);
  ASSERT_TRUE(saved) << saved.error().What();
  auto again = LoadDocxFidelity(*saved);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->Names(), pkg->Names());
  for (const std::string& part : pkg->Names()) {
    EXPECT_TRUE(*again->Part(part) == *pkg->Part(part)) << part;
  }
}

// A large part deflated ahead of the save gives the archive the same bytes
// as the save deflating it; bytes replaced afterwards are deflated afresh.
TEST(FidelityTest, PartDeflatedAheadIsWrittenAsTheSaveWouldWriteIt) {
  uint64_t seed = 11;
  std::string text;
  while (text.size() <= kDeflatePiece + 4096) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    text += "<w:t>" + std::to_string(seed >> 44) + " слово</w:t>";
  }
  const std::string zip = BuildRawZip({{"a.xml", "<a/>", {}, 8}, Main()});
  auto plain = LoadDocxFidelity(zip);
  auto ahead = LoadDocxFidelity(zip);
  ASSERT_TRUE(plain && ahead);
  plain->SetPart("word/document.xml", text);
  auto deflated = DeflatePart(text);
  ASSERT_TRUE(deflated && deflated->has_value());
  ahead->SetPart("word/document.xml", text, std::move(**deflated));
  auto want = SaveDocxFidelity(*plain);
  auto got = SaveDocxFidelity(*ahead);
  ASSERT_TRUE(want && got);
  EXPECT_TRUE(*got == *want);
  EXPECT_FALSE(DeflatePart("<small/>").value().has_value());

  ahead->SetPart("word/document.xml", text + " ");
  auto again = LoadDocxFidelity(SaveDocxFidelity(*ahead).value());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again->Part("word/document.xml") == text + " ");
}

TEST(FidelityTest, RefusalsAndWarnings) {
  const std::string sig_main =
      std::string("<w:document ") + document::testing::kWordNs +
      "><w:body><w:p><w:r><w:pict><o:signatureLine/></w:pict></w:r></w:p></w:body></w:document>";
  struct Case {
    std::string name;
    std::vector<RawZipEntry> entries;
    std::string refusal;  // empty: no refusal
    size_t warnings = 0;
  };
  const std::vector<Case> cases = {
      {"plain", {Main()}, "", 0},
      {"encryption marker before macros",
       {Main(), {"EncryptionInfo", "", {}, 0}, {"word/vbaProject.bin", "x", {}, 0}},
       std::string(kRefusalEncrypted),
       0},
      {"encrypted package part",
       {Main(), {"EncryptedPackage", "x", {}, 0}},
       std::string(kRefusalEncrypted),
       0},
      {"macro project without content type",
       {Main(), {"word/vbaProject.bin", "x", {}, 0}},
       std::string(kRefusalMacros),
       0},
      {"macro content type",
       {{"[Content_Types].xml",
         "<Override ContentType=\"application/vnd.ms-word.document.macroEnabled.main+xml\"/>",
         {},
         8},
        Main()},
       std::string(kRefusalMacros),
       0},
      {"signature parts and origin both: one warning",
       {Main(), {"_xmlsignatures/sig1.xml", "<s/>", {}, 8}, {"origin.sigs", "", {}, 0}},
       "",
       1},
      {"signature line only", {{"word/document.xml", sig_main, {}, 8}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkg = LoadDocxFidelity(BuildRawZip(c.entries));
    ASSERT_TRUE(pkg) << pkg.error().What();
    auto r = CheckPackageRefusals(&*pkg);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.refusal);
      const SpliceError* se = FindSpliceError(r.error());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->code, 409);
      EXPECT_TRUE(se->blocks.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->size(), c.warnings);
    if (c.warnings == 1) {
      EXPECT_EQ((*r)[0], kWarningSigned);
    }
  }
  auto nil = CheckPackageRefusals(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().What(), "docx refusals: nil package");
}

TEST(FidelityTest, ReaderFixturesRoundTripUnchanged) {
  const std::filesystem::path dir = QUOREL_DOCUMENT_TESTDATA "/docx_read";
  for (const char* name :
       {"python_docx.docx", "pandoc.docx", "libreoffice.docx", "libreoffice_html.docx"}) {
    std::string package = Slurp(dir / name);
    ASSERT_FALSE(package.empty()) << name;
    ExpectNoEditRoundTrip(package, name);
  }
}

}  // namespace
}  // namespace quorel::docedit
