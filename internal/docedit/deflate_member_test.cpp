/*
 * Checks that the joined pieces form one valid Deflate stream of the input, first with zlib
 * directly and then through a whole saved package. Sample makes repeatable input and Inflate
 * decodes the result, reporting whether the stream used up its bytes exactly. The second test
 * saves a part larger than two pieces, then reads it back with the package loader and with outside
 * tools.
 */
#include "internal/docedit/deflate_member.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/docedit/fidelity.h"
#include "internal/document/testing/doc_tools.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

// Text that compresses well, with a stretch of noise that does not.
std::string Sample(size_t size) {
  std::string s;
  s.reserve(size);
  // A fixed seed makes the sample the same on each run.
  uint64_t seed = 11;
  while (s.size() < size) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top four bits are zero for about one value in sixteen, which starts a run of up to 4096
    // noise bytes.
    if ((seed >> 60) == 0) {
      for (int i = 0; i < 4096 && s.size() < size; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        s.push_back(static_cast<char>(seed >> 56));
      }
    } else {
      s += "<w:p><w:r><w:t>строка " + std::to_string(seed >> 52) + "</w:t></w:r></w:p>";
    }
  }
  // The last append may overshoot, and the cut may fall inside a multibyte character; the tests
  // compare bytes, so that does no harm.
  s.resize(size);
  return s;
}

// Inflates raw Deflate, insisting that the stream ends exactly at the end.
std::string Inflate(const std::string& in, bool& ended) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // A final block set too early, in a piece that is not the last, would leave input unread and
  // fail here.
  ended = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return out;
}

TEST(DeflateMemberTest, PiecesJoinIntoOneStreamOfTheInput) {
  // Sizes on both sides of a piece boundary, the empty input, and one of four pieces whose last
  // holds 17 bytes.
  for (size_t size : {size_t{0}, size_t{1}, kDeflatePiece - 1, kDeflatePiece, kDeflatePiece + 1,
                      3 * kDeflatePiece + 17}) {
    SCOPED_TRACE(size);
    const std::string in = Sample(size);
    auto out = DeflateMember(in, 3);
    ASSERT_TRUE(out) << out.error().What();
    bool ended = false;
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(Inflate(out->data, ended) == in);
    EXPECT_TRUE(ended);
    EXPECT_EQ(out->size, size);
    EXPECT_EQ(out->crc, crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(size)));
    // Each piece sees the window before it, so cutting costs next to nothing.
    if (size > kDeflatePiece) {
      uLongf one_len = compressBound(static_cast<uLong>(size));
      std::string one(one_len, '\0');
      ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(one.data()), &one_len,
                          reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(size), 3),
                Z_OK);
      // compress2 has replaced the bound in one_len with the real length, so this allows 2% over a
      // single stream: 1020000 bytes for one of 1000000.
      EXPECT_LT(out->data.size(), one_len + one_len / 50);
    }
    // The same bytes every time, whatever the threads did.
    auto again = DeflateMember(in, 3);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->data == out->data);
  }
}

// A large part written through the archive: other readers (libzip, Info-ZIP
// and Python's zipfile, each checking the CRC) get the part back.
TEST(DeflateMemberTest, LargeReplacedPartIsAValidMember) {
  // Two and a half pieces of sample plus the wrapping tags, so the body spans three pieces.
  const std::string body = std::string("<w:document ") + document::testing::kWordNs + "><w:body>" +
                           Sample(5 * kDeflatePiece / 2) + "</w:body></w:document>";
  auto pkg = LoadDocxFidelity(document::testing::BuildRawZip(
      {{"[Content_Types].xml", "<Types/>", {}, 8}, {"word/document.xml", "<w:document/>", {}, 8}}));
  ASSERT_TRUE(pkg) << pkg.error().What();
  pkg->SetPart("word/document.xml", body);
  auto saved = SaveDocxFidelity(*pkg);
  ASSERT_TRUE(saved) << saved.error().What();
  auto again = LoadDocxFidelity(*saved);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_TRUE(*again->Part("word/document.xml") == body);

  base::testing::TempDir dir;
  auto path = document::testing::WriteFile(dir.path() / "big.docx", *saved);
  auto unzip = document::testing::RunTool({"unzip", "-tqq", path.string()});
  // The -t option unpacks the members and checks their CRCs without writing files.
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  auto py = document::testing::RunTool(
      {"/usr/bin/python3", "-c",
       "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
       "print(z.getinfo('word/document.xml').file_size)",
       path.string()});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  // file_size is the uncompressed length, and print adds the newline.
  EXPECT_EQ(py.out, std::to_string(body.size()) + "\n");
}

}  // namespace
}  // namespace quorel::docedit
