/*
 * Checks the file encryption from sealing to opening on generated data held in memory. Blobs made
 * by the Encrypt helper go back through DecryptStream and OpenVerifiedFile, are damaged in various
 * ways, and in one test are opened by a Node script that shares no code with the library. Expected
 * digests come from Sha, which runs the library's own FileSHA256, so one check against a known
 * hash anchors them. Other tests cover lagging digests, single blocks, the event body and MIME
 * cleaning. The fixture redirects TMPDIR, so its tests must not run in parallel threads of one
 * process.
 */
#include "internal/teamchat/crypto_file.h"

#include <stdlib.h>

#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "internal/base/base64.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/teamchat/block_digest.h"

namespace quorel::teamchat {
namespace {

constexpr size_t kMiB = 1'048'576;

// The generator's sequence is fixed by the standard, so the same size and seed give the same bytes
// on every run. Under one seed a shorter pattern is the beginning of a longer one.
std::string Pattern(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Sha(std::string_view s) {
  StringSource src(s);
  return FileSHA256(src).value();
}

// Uses the overload without a digest, so its blob is the reference that the digest runs are
// compared with.
std::string Encrypt(std::string_view key, std::string_view plain, int64_t* blocks = nullptr) {
  StringSource src(plain);
  StringSink sink;
  auto n = EncryptStream(key, src, sink);
  EXPECT_TRUE(n.has_value()) << n.error().What();
  if (blocks != nullptr) *blocks = *n;
  return sink.out;
}

// Reads from the current offset without seeking, so it also shows that the descriptor was handed
// over positioned at the start. A read error ends the loop like the end of the file and then shows
// as missing content.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Plain files go to a temporary folder of the test's own, to see that none
// stays visible.
class FileCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may not survive the setenv below.
    if (const char* t = getenv("TMPDIR")) saved_ = t;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // The optional keeps an unset variable apart from an empty one, so the environment is put back
  // as it was.
  void TearDown() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // Holds even while a verified file is still open, since that file has no directory entry.
  bool TmpEmpty() const { return std::filesystem::is_empty(tmp_.path()); }
  base::testing::TempDir tmp_;
  std::optional<std::string> saved_;
};

TEST_F(FileCryptoTest, RoundTripSizes) {
  const Bytes key = NewFileKey().value();
  ASSERT_EQ(key.size(), 32u);
  struct Case {
    size_t size;
    int64_t blocks;
    size_t blob;
  };
  // The blob is the plain size plus 16 bytes per block: 3 MiB + 5 makes four blocks and 64 extra
  // bytes, 9 MiB - 3 makes nine and 144. The sizes sit on and around block boundaries, where an
  // extra empty block or a lost short one would show.
  for (const Case& c :
       {Case{0, 0, 0}, Case{1, 1, 17}, Case{kMiB, 1, kMiB + 16}, Case{kMiB + 1, 2, kMiB + 16 + 17},
        Case{3 * kMiB + 5, 4, 3 * kMiB + 5 + 64}, Case{9 * kMiB - 3, 9, 9 * kMiB - 3 + 144}}) {
    SCOPED_TRACE(c.size);
    const std::string plain = Pattern(c.size);
    // Starts at -1 so that a count left unset cannot pass for the 0 of the empty file.
    int64_t blocks = -1;
    const std::string blob = Encrypt(key, plain, &blocks);
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(FileBlocks(static_cast<int64_t>(c.size)), c.blocks);
    EXPECT_EQ(blob.size(), c.blob);

    // Hashing alongside the sealing changes nothing in the blob, however
    // far the digest lags (its plain buffers are then reused in turn).
    for (size_t behind : {size_t{1}, size_t{3}}) {
      SCOPED_TRACE(behind);
      StringSource again(plain);
      StringSink hashed;
      // A lag of 1 rotates two plain buffers and a lag of 3 rotates four, so the nine-block case
      // uses each of them more than once.
      BlockDigest digest(behind);
      ASSERT_EQ(EncryptStream(key, again, hashed, digest).value(), c.blocks);
      EXPECT_EQ(hashed.out, blob);
      EXPECT_EQ(digest.Finish().value(), Sha(plain));
    }

    StringSource src(blob);
    StringSink out;
    ASSERT_TRUE(DecryptStream(key, blocks, src, out).has_value());
    EXPECT_EQ(out.out, plain);

    // Reading uses up a StringSource, so each pass over the blob needs a new one.
    StringSource vsrc(blob);
    auto fd = OpenVerifiedFile(key, static_cast<int64_t>(c.size), blocks, Sha(plain), vsrc);
    ASSERT_TRUE(fd.has_value()) << fd.error().What();
    EXPECT_EQ(ReadAll(fd->get()), plain);
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);  // unnamed
    EXPECT_TRUE(TmpEmpty());
  }
  // The well-known SHA-256 of empty input, the one digest here that does not come from the code
  // under test.
  EXPECT_EQ(Sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two uploads of the same file differ: a new key each time.
  EXPECT_NE(Encrypt(key, "same"), Encrypt(NewFileKey().value(), "same"));
}

TEST_F(FileCryptoTest, DamagedBlobsReleaseNothing) {
  const Bytes key = NewFileKey().value();
  const std::string plain = Pattern(2 * kMiB + 100);
  int64_t blocks = 0;
  const std::string blob = Encrypt(key, plain, &blocks);
  ASSERT_EQ(blocks, 3);
  const std::string sha = Sha(plain);

  // Blocks 0 and 1 change places but stay intact, tags included. Only the nonce taken from the
  // position makes them fail.
  std::string swapped = blob.substr(kMiB + 16, kMiB + 16) + blob.substr(0, kMiB + 16) +
                        blob.substr(2 * (kMiB + 16));
  std::string flipped = blob;
  // The first sealed block takes kMiB + 16 bytes, so this is byte 24 of the second block's
  // ciphertext.
  flipped[kMiB + 40] ^= 1;
  std::string flipped_tag = blob;
  // The blob ends with the tag of the last block, so only the tag changes here.
  flipped_tag.back() ^= 0x80;
  struct Case {
    std::string name;
    std::string blob;
    int64_t size, blocks;
    std::string sha;
  };
  // The cases reach different checks. "size says less" still rounds up to three blocks and every
  // block opens, so only the total length gives it away. "over 100 blocks" has a size and count
  // that agree with each other, so the limits have to refuse it. "wrong digest" passes everything
  // up to the final comparison.
  const std::vector<Case> kCases = {
      {"flipped", flipped, int64_t(plain.size()), 3, sha},
      {"flipped tag", flipped_tag, int64_t(plain.size()), 3, sha},
      {"truncated last block", blob.substr(0, blob.size() - 1), int64_t(plain.size()), 3, sha},
      {"last block missing", blob.substr(0, 2 * (kMiB + 16)), int64_t(plain.size()), 3, sha},
      {"cut inside a block", blob.substr(0, kMiB), int64_t(plain.size()), 3, sha},
      {"appended", blob + "x", int64_t(plain.size()), 3, sha},
      {"appended a block", blob + blob.substr(0, kMiB + 16), int64_t(plain.size()), 3, sha},
      {"blocks swapped", swapped, int64_t(plain.size()), 3, sha},
      {"wrong digest", blob, int64_t(plain.size()), 3, Sha("other")},
      {"size disagrees with blocks", blob, int64_t(plain.size()), 4, sha},
      {"size says less", blob, int64_t(plain.size()) - 1, 3, sha},
      {"over 100 blocks", blob, 101 * int64_t(kMiB), 101, sha},
      {"negative size", blob, -1, 0, sha},
      {"empty file with bytes", "abc", 0, 0, Sha("")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.blob);
    auto fd = OpenVerifiedFile(key, c.size, c.blocks, c.sha, src);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().What(), "файл повреждён");
    EXPECT_TRUE(fd.error().Is(kErrFileDamaged));
    // A failed check must not leave a visible temporary file behind either.
    EXPECT_TRUE(TmpEmpty());
  }
  // The last block may not run past 1 MiB + 16 bytes even when it opens.
  const std::string two = Pattern(kMiB + 5);
  int64_t two_blocks = 0;
  const std::string two_blob = Encrypt(key, two, &two_blocks);
  StringSource src(two_blob);
  // FileBlocks gives 2 for this size, so the announced single block is turned down before the blob
  // is read.
  EXPECT_FALSE(OpenVerifiedFile(key, int64_t(two.size()), 1, Sha(two), src).has_value());

  // The plain stream reports the block errors of its own.
  StringSource s1(swapped);
  StringSink sink;
  auto r = DecryptStream(key, 3, s1, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrFileBadBlock));
  // Two whole blocks with three announced: the first two open and reach the sink, then the last
  // one reads nothing and is too short for a tag.
  const std::string short_blob = blob.substr(0, 2 * (kMiB + 16));
  StringSource s2(short_blob);
  EXPECT_TRUE(DecryptStream(key, 3, s2, sink).error().Is(kErrFileBadBlock));
}

TEST_F(FileCryptoTest, BlocksAndKeys) {
  const Bytes key = NewFileKey().value();
  auto sealed = SealFileBlock(key, 5, "блок");
  ASSERT_TRUE(sealed.has_value());
  // Sizes count bytes, not letters: the four Cyrillic letters take 8 bytes in UTF-8, so the sealed
  // block has 24.
  EXPECT_EQ(sealed->size(), std::string("блок").size() + 16);
  EXPECT_EQ(*OpenFileBlock(key, 5, *sealed), "блок");
  // The index is not stored in the block, so a wrong one shows only as a failed tag.
  EXPECT_TRUE(OpenFileBlock(key, 6, *sealed).error().Is(kErrFileBadBlock));
  // 15 bytes are one short of a tag, so this fails on length before any decryption.
  EXPECT_TRUE(OpenFileBlock(key, 5, sealed->substr(0, 15)).error().Is(kErrFileBadBlock));
  EXPECT_TRUE(OpenFileBlock(NewFileKey().value(), 5, *sealed).error().Is(kErrFileBadBlock));
  // Keys of 31 and 33 bytes both have to be refused, not padded or cut.
  EXPECT_TRUE(SealFileBlock(key.substr(1), 0, "x").error().Is(kErrFileKeyLen));
  EXPECT_TRUE(OpenFileBlock(key + "x", 0, *sealed).error().Is(kErrFileKeyLen));
  StringSource src("x");
  StringSink sink;
  EXPECT_EQ(EncryptStream(key.substr(0, 31), src, sink).error().What(),
            "teamchat: файловый ключ должен быть 32 байта");
}

// However far it may lag, the digest is that of the blocks in the order
// they were handed over.
TEST(BlockDigestTest, LaggingDigestIsTheFilesSHA256) {
  // The odd 77 bytes leave a short last piece at both piece sizes; with 1 MiB pieces there are
  // five full ones and then 77 bytes.
  const std::string plain = Pattern(5 * kMiB + 77);
  for (size_t behind : {size_t{0}, size_t{1}, size_t{3}}) {
    for (size_t piece : {size_t{1000}, kMiB}) {
      SCOPED_TRACE(behind);
      SCOPED_TRACE(piece);
      BlockDigest digest(behind);
      for (size_t at = 0; at < plain.size(); at += piece) {
        // substr stops at the end of the string, so the last piece needs no length of its own. The
        // views stay valid because `plain` outlives the digest.
        digest.Feed(std::string_view(plain).substr(at, piece));
      }
      EXPECT_EQ(digest.Finish().value(), Sha(plain));
    }
  }
}

// A sink that fails after taking some blocks ends the sealing; the digest
// lets go of the plain buffers before they are wiped and freed.
TEST_F(FileCryptoTest, SealingThatFailsMidwayWithDigest) {
  // Overrides only Write; the inherited Give passes each sealed block on to it.
  class FailingSink final : public ByteSink {
   public:
    base::Result<> Write(std::string_view) override {
      // The third block fails after it was fed to the digest, so hashing may still be under way
      // when the sealing loop returns.
      if (++writes_ == 3) return base::Fail("relay gone");
      return base::Ok();
    }

   private:
    int writes_ = 0;
  };
  const std::string plain = Pattern(6 * kMiB);
  StringSource src(plain);
  FailingSink sink;
  BlockDigest digest;
  // The sink's own error must come through unchanged.
  EXPECT_EQ(EncryptStream(NewFileKey().value(), src, sink, digest).error().What(), "relay gone");
}

TEST_F(FileCryptoTest, BodyAndEvent) {
  const Bytes key = NewFileKey().value();
  const std::string sha = Sha("data");
  auto body = FileBodyJSON(key, sha);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"key":")" + base::EncodeBase64(key) + R"(","sha256":")" + sha + R"("})");
  auto parsed = ParseFileBody(*body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->key, key);
  EXPECT_EQ(parsed->sha256, sha);
  EXPECT_TRUE(FileBodyJSON(key.substr(1), sha).error().Is(kErrFileKeyLen));
  // Keys of 31 and 33 bytes and a missing key all end in the same length error.
  for (std::string bad : {R"({"key":")" + base::EncodeBase64(key.substr(1)) + R"("})",
                          R"({"key":")" + base::EncodeBase64(key + "x") + R"("})",
                          std::string(R"({"sha256":"x"})")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseFileBody(bad).error().Is(kErrFileKeyLen));
  }
  // Text that is not base64 fails in decoding, before the length check, so only failure is
  // asserted and not which error.
  EXPECT_FALSE(ParseFileBody(R"({"key":"!!!"})").has_value());
  EXPECT_FALSE(ParseFileBody("not json").has_value());

  // Capitals and a parameter in the MIME type show that the event carries the cleaned form.
  auto e = NewFileEvent("r", "f1", "отчёт.pdf", "Application/PDF; q=1", 5, 1, 0, key, sha);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, "file");
  EXPECT_EQ(e->file_mime, "application/pdf");
  EXPECT_EQ(e->file_chunks, 1);
  EXPECT_EQ(e->body, *body);
  EXPECT_EQ(teamproto::ToJson(*e).find("file_dur_ms"), std::string::npos);
}

TEST(FileMIMETest, Table) {
  struct Case {
    std::string in, want;
  };
  const std::string kOctet = "application/octet-stream";
  // Rows that fall back do so for different reasons: no slash, an empty half, a second slash,
  // characters outside the token set (line break, angle bracket, space, Cyrillic), and a subtype
  // of 200 letters that breaks the length limit.
  for (const Case& c : std::vector<Case>{
           {"image/png", "image/png"},
           {"IMAGE/PNG", "image/png"},
           {"text/plain; charset=utf-8", "text/plain"},
           {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
           {"", kOctet},
           {"image", kOctet},
           {"/png", kOctet},
           {"image/", kOctet},
           {"image/png/x", kOctet},
           {"text/html\r\nX-Evil: 1", kOctet},
           {"text/<script>", kOctet},
           {"image/p ng", kOctet},
           {"тип/подтип", kOctet},
           {"a/" + std::string(200, 'b'), kOctet},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanFileMIME(c.in), c.want);
  }
}

// Node's crypto as an independent reader of our blob format.
constexpr std::string_view kNodeBlobScript = R"js(
import { readFileSync } from 'node:fs';
import crypto from 'node:crypto';
const input = JSON.parse(readFileSync(0, 'utf8'));
const key = Buffer.from(input.key, 'base64');
const blob = Buffer.from(input.blob, 'base64');
const parts = [];
for (let i = 0, off = 0; off < blob.length; i++) {
  const end = Math.min(off + 1048576 + 16, blob.length);
  const sealed = blob.subarray(off, end);
  const nonce = Buffer.alloc(12);
  nonce.writeUInt32BE(i, 0);
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  parts.push(d.update(sealed.subarray(0, sealed.length - 16)), d.final());
  off = end;
}
const plain = Buffer.concat(parts);
process.stdout.write(JSON.stringify({ size: plain.length, sha256: crypto.createHash('sha256').update(plain).digest('hex') }));
)js";

TEST_F(FileCryptoTest, NodeOpensOurBlob) {
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const Bytes key = NewFileKey().value();
  // Just over one block, so the script has to open a second one with index 1 and a short length.
  // An empty or one-block file would not show whether both sides count alike.
  const std::string plain = Pattern(kMiB + 333, 11);
  const std::string blob = Encrypt(key, plain);
  // JSON strings hold text, so the binary key and blob travel as base64.
  nlohmann::json in = {{"key", base::EncodeBase64(key)}, {"blob", base::EncodeBase64(blob)}};
  base::testing::TempDir dir;
  base::ProcessOptions opts;
  // The .mjs extension makes Node load the script as a module, which its import lines need.
  opts.argv = {*node, dir.Write("blob.mjs", kNodeBlobScript).string()};
  opts.stdin_data = in.dump();
  auto run = base::RunProcess(base::Context::Background(), opts);
  ASSERT_TRUE(run.has_value()) << run.error().What();
  // The script's final() throws when a tag does not match, which ends Node with a non-zero code
  // and the reason on stderr.
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto out = nlohmann::json::parse(run->out);
  EXPECT_EQ(out["size"], plain.size());
  EXPECT_EQ(out["sha256"], Sha(plain));
}

}  // namespace
}  // namespace quorel::teamchat
