// Sealed files of the team chat as a relay or a peer hands them over: a block
// or a blob opens to what was sealed, under its own key and index only; one
// changed, missing or added byte is refused, and so is anything that was not
// sealed; the body of a file event reads back from what it writes.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/teamchat/crypto_file.h"
#include "internal/teamproto/file_limits.h"

namespace {

namespace tc = quorel::teamchat;
using quorel::fuzz::Check;

const std::string kKey(tc::kFileKeyLen, 'k');
const std::string kSha = std::string(64, '0');

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    Check(n >= 0);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// `plain` sealed as a file, opened whole and in blocks; each change refused.
void CheckFile(const std::string& plain, FuzzedDataProvider& in) {
  tc::StringSource source(plain);
  tc::StringSink blob;
  auto blocks = tc::EncryptStream(kKey, source, blob);
  Check(blocks.has_value() && *blocks == tc::FileBlocks(static_cast<int64_t>(plain.size())));
  tc::StringSource hash_source(plain);
  auto sha = tc::FileSHA256(hash_source);
  Check(sha.has_value());
  const int64_t size = static_cast<int64_t>(plain.size());

  auto open = [&](std::string_view sealed, int64_t n, std::string_view digest) {
    tc::StringSource s(sealed);
    return tc::OpenVerifiedFile(kKey, size, n, digest, s);
  };
  auto fd = open(blob.out, *blocks, *sha);
  Check(fd.has_value() && ReadAll(fd->get()) == plain);

  tc::StringSource again(blob.out);
  tc::StringSink opened;
  Check(tc::DecryptStream(kKey, *blocks, again, opened).has_value() && opened.out == plain);

  if (!in.remaining_bytes() || blob.out.empty()) return;
  // One damage per run (each open holds a few blocks' worth of buffers).
  const size_t at = in.ConsumeIntegralInRange<size_t>(0, blob.out.size() - 1);
  std::string damaged = blob.out;
  std::string digest = *sha;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      damaged[at] = static_cast<char>(damaged[at] ^ in.ConsumeIntegralInRange<uint8_t>(1, 255));
      break;
    case 1: damaged.resize(at); break;
    case 2: damaged.insert(at, 1, static_cast<char>(in.ConsumeIntegral<uint8_t>())); break;
    default: digest = kSha; break;
  }
  Check(!open(damaged, *blocks, digest).has_value());
  if (digest == *sha) {
    tc::StringSource damaged_source(damaged);
    tc::StringSink damaged_out;
    Check(!tc::DecryptStream(kKey, *blocks, damaged_source, damaged_out).has_value());
  }
}

void CheckBlock(std::string_view plain, uint32_t index, FuzzedDataProvider& in) {
  auto sealed = tc::SealFileBlock(kKey, index, plain);
  Check(sealed.has_value() && sealed->size() == plain.size() + tc::kFileGCMTag);
  auto opened = tc::OpenFileBlock(kKey, index, *sealed);
  Check(opened.has_value() && *opened == plain);
  Check(!tc::OpenFileBlock(kKey, index + 1, *sealed).has_value());
  Check(!tc::OpenFileBlock(std::string(tc::kFileKeyLen, 'K'), index, *sealed).has_value());
  if (!in.remaining_bytes()) return;
  std::string changed = *sealed;
  const size_t at = in.ConsumeIntegralInRange<size_t>(0, changed.size() - 1);
  changed[at] = static_cast<char>(changed[at] ^ in.ConsumeIntegralInRange<uint8_t>(1, 255));
  Check(!tc::OpenFileBlock(kKey, index, changed).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // What was never sealed opens under no index and in no file.
  Check(!tc::OpenFileBlock(kKey, 0, text).has_value());
  {
    tc::StringSource s(text);
    Check(!tc::OpenVerifiedFile(kKey, static_cast<int64_t>(size) - 16, 1, kSha, s).has_value());
  }

  // The body of a file event.
  if (auto body = tc::ParseFileBody(text)) {
    Check(body->key.size() == tc::kFileKeyLen);
    auto written = tc::FileBodyJSON(body->key, body->sha256);
    Check(written.has_value());
    auto back = tc::ParseFileBody(*written);
    Check(back.has_value() && back->key == body->key && back->sha256 == body->sha256);
  }

  FuzzedDataProvider in(data, size);
  const uint32_t index = in.ConsumeIntegral<uint32_t>();
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  std::string plain = in.ConsumeRandomLengthString(size);
  CheckBlock(plain, index == UINT32_MAX ? 0 : index, in);
  // Now and then a file at a block boundary (one byte short of one or two
  // whole blocks, just that, one byte more): the input repeated.
  if (shape >= 250 && !plain.empty()) {
    const int64_t whole = quorel::teamproto::kFileBlockSize * (shape < 253 ? 1 : 2);
    const size_t want = static_cast<size_t>(whole + (shape % 3) - 1);
    std::string big;
    while (big.size() < want) big += plain;
    big.resize(want);
    plain = std::move(big);
  }
  CheckFile(plain, in);
  return 0;
}
