// A bounded mutation fuzz loop over the package reader: whatever the bytes,
// a document or a "docx: " error, never a crash (run under the sanitizers).
// QUOREL_FUZZ_ITERATIONS raises the count for longer runs by hand.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::document {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Mutate(std::string& s, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  static const char* kTokens[] = {"<", ">", "/>", "</w:p>", "<w:p>", "<w:tbl>", "<w:tc>",
                                  "<w:sectPr>", "<w:headerReference r:id=\"rId1\"/>", "&", "&#0;",
                                  "\xff", "\xc3", "<w:fldChar w:fldCharType=\"begin\"/>",
                                  "<mc:AlternateContent>", "<w:drawing><a:blip r:embed=\"rId9\"/>",
                                  "w:val=\"-99999999999999999999\"", "<!DOCTYPE x>"};
  switch (rng() % 6) {
    case 0:  // flip bytes
      for (int i = 0; i < 4 && !s.empty(); ++i) s[pick(s.size())] ^= static_cast<char>(1 + rng() % 255);
      break;
    case 1:  // cut a range
      if (!s.empty()) {
        size_t at = pick(s.size());
        s.erase(at, pick(std::min<size_t>(64, s.size() - at) + 1));
      }
      break;
    case 2:  // duplicate a range
      if (!s.empty()) {
        size_t at = pick(s.size());
        s.insert(at, s.substr(at, pick(64) + 1));
      }
      break;
    case 3:  // insert a token
      s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
      break;
    case 4:  // truncate
      s.resize(pick(s.size() + 1));
      break;
    default:  // overwrite with a boundary number
      if (s.size() >= 4) {
        uint32_t v = (rng() & 1) ? 0xffffffffu : 0x7fffffffu;
        std::memcpy(s.data() + pick(s.size() - 3), &v, 4);
      }
      break;
  }
}

void ExpectDocOrPackageError(const std::string& package) {
  auto doc = ParseDocx(package, true);
  if (!doc) {
    ASSERT_TRUE(doc.error().What().starts_with("docx: ")) << doc.error().What();
  }
}

int Iterations() {
  const char* env = std::getenv("QUOREL_FUZZ_ITERATIONS");
  return env ? std::atoi(env) : 150;
}

TEST(DocxPackageFuzzTest, MutatedArchivesAndMutatedParts) {
  const std::filesystem::path dir = QUOREL_DOCUMENT_TESTDATA "/docx_read";
  std::vector<std::string> seeds;
  for (const char* name : {"python_docx.docx", "pandoc.docx", "libreoffice.docx"}) {
    seeds.push_back(Slurp(dir / name));
    ASSERT_FALSE(seeds.back().empty());
  }
  std::mt19937_64 rng(20261215);
  const int n = Iterations();
  for (int i = 0; i < n; ++i) {
    const std::string& seed = seeds[i % seeds.size()];
    // The archive's own bytes.
    std::string bytes = seed;
    for (int k = 0, m = 1 + static_cast<int>(rng() % 4); k < m; ++k) Mutate(bytes, rng);
    ExpectDocOrPackageError(bytes);

    // The parts inside a sound archive, stored so the mutation reaches the XML.
    auto parts = ReadDocxParts(seed);
    ASSERT_TRUE(parts);
    std::vector<testing::RawZipEntry> entries;
    for (auto& [name, data] : *parts) {
      std::string d = data;
      if (name.ends_with(".xml") || name.ends_with(".rels")) {
        for (int k = 0, m = 1 + static_cast<int>(rng() % 3); k < m; ++k) {
          if (rng() % 3 == 0) Mutate(d, rng);
        }
      }
      entries.push_back({name, std::move(d), {}, 0});
    }
    ExpectDocOrPackageError(testing::BuildRawZip(entries));
  }
}

}  // namespace
}  // namespace quorel::document
