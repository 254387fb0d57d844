// A bounded mutation loop over opening for live editing: whatever the bytes,
// either a document whose unedited save gives back every part, or an error
// with a status the front end can show; never a crash (run under the
// sanitizers). QUOREL_FUZZ_ITERATIONS raises the count for longer runs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/docedit/fidelity.h"
#include "internal/docedit/live_open.h"
#include "internal/docedit/records.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes one random edit in place: flips bytes, erases, duplicates, inserts a token or cuts the
// tail. An empty string is legal input, since each kind either skips it or works at position 0.
void Mutate(std::string& s, std::mt19937_64& rng) {
  // Gives an index below n, or 0 when n is 0, so the modulo never divides by zero.
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  static const char* kTokens[] = {"<w:p>", "</w:p>", "<w:tbl>", "<w:tr>", "<w:tc>", "</w:tc>",
                                  "<w:tcPr><w:vMerge/></w:tcPr>", "<w:gridSpan w:val=\"99999999999\"/>",
                                  "<mc:AlternateContent><mc:Choice>", "</mc:Choice>", "<w:sdt><w:sdtContent>",
                                  "<w:fldChar w:fldCharType=\"separate\"/>", "<w:instrText>PAGE</w:instrText>",
                                  "<w:hyperlink>", "&", "\xff", "<", "/>", "\"", "w14:paraId=\"&lt;x&gt;\""};
  switch (rng() % 5) {
    case 0:
      // The mask is 1 to 255 and never 0, so each hit changes its byte.
      for (int i = 0; i < 4 && !s.empty(); ++i) s[pick(s.size())] ^= static_cast<char>(1 + rng() % 255);
      break;
    case 1:
      if (!s.empty()) {
        size_t at = pick(s.size());
        // The count can't pass the end: with 10 bytes and at 7, min(64, 3) + 1 is 4, so 0 to 3
        // bytes go.
        s.erase(at, pick(std::min<size_t>(64, s.size() - at) + 1));
      }
      break;
    case 2:
      if (!s.empty()) {
        size_t at = pick(s.size());
        s.insert(at, s.substr(at, pick(200) + 1));
      }
      break;
    case 3:
      s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
      break;
    default:
      s.resize(pick(s.size() + 1));
      break;
  }
}

// A refusal must carry status 400 or 409 and some text; an accepted package must come through
// load, save and load with the same names and bytes. A failed assertion leaves only this function,
// so the caller has to ask HasFatalFailure.
void Check(const std::string& package) {
  auto doc = PrepareLiveEdit(package);
  if (!doc) {
    int code = DocxStatusCode(doc.error());
    ASSERT_TRUE(code == 400 || code == 409) << code << " " << doc.error().What();
    ASSERT_FALSE(doc.error().What().empty());
    return;
  }
  auto pkg = LoadDocxFidelity(package);
  ASSERT_TRUE(pkg);
  auto saved = SaveDocxFidelity(*pkg);
  ASSERT_TRUE(saved) << saved.error().What();
  auto again = LoadDocxFidelity(*saved);
  ASSERT_TRUE(again) << again.error().What();
  // Equal name lists come first, so the loop can ask both packages for each name.
  ASSERT_EQ(again->Names(), pkg->Names());
  for (const std::string& n : pkg->Names()) ASSERT_TRUE(*again->Part(n) == *pkg->Part(n)) << n;
}

TEST(DocxLiveOpenFuzzTest, MutatedArchivesAndParts) {
  const std::filesystem::path dir = QUOREL_DOCUMENT_TESTDATA "/docx_read";
  std::vector<std::string> seeds;
  for (const char* name : {"python_docx.docx", "pandoc.docx", "libreoffice.docx"}) {
    seeds.push_back(Slurp(dir / name));
    ASSERT_FALSE(seeds.back().empty());
  }
  const char* env = std::getenv("QUOREL_FUZZ_ITERATIONS");
  const int n = env ? std::atoi(env) : 150;
  // A fixed seed repeats the same mutations on each run, so the traced iteration number is enough
  // to find a failure again.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const std::string& seed = seeds[i % seeds.size()];
    std::string bytes = seed;
    for (int k = 0, m = 1 + static_cast<int>(rng() % 3); k < m; ++k) Mutate(bytes, rng);
    Check(bytes);
    if (HasFatalFailure()) return;

    // Damage to the raw archive often stops at the ZIP layer. This second round edits only the
    // main part's XML and packs a new archive around it, so the damage reaches the XML reader and
    // the index.
    auto pkg = LoadDocxFidelity(seed);
    ASSERT_TRUE(pkg);
    std::vector<document::testing::RawZipEntry> entries;
    for (const std::string& name : pkg->Names()) {
      std::string d = *pkg->Part(name);
      if (name == pkg->MainDocumentName()) {
        for (int k = 0, m = 1 + static_cast<int>(rng() % 3); k < m; ++k) Mutate(d, rng);
      }
      entries.push_back({name, std::move(d), {}, static_cast<uint16_t>(rng() % 2 ? 8 : 0)});
    }
    Check(document::testing::BuildRawZip(entries));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quorel::docedit
