/*
 * Seals a file into AES-256-GCM blocks laid end to end, opens such blobs again, and packs the file
 * key and digest into an event body. Both directions go through BlockCipher, which is keyed once
 * and takes a nonce from the block index, so a block opens only at the position it was sealed for.
 * Sealing reads a plain block, seals it, feeds the digest and gives the sealed buffer to the sink.
 * DecryptStream writes each block as it opens, whereas OpenVerifiedFile returns its temporary file
 * only after total length and digest agree. One key must not seal two different files, since their
 * nonces would coincide.
 */
#include "internal/teamchat/crypto_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/base/base64.h"
#include "internal/base/digest.h"
#include "internal/base/errno_error.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/teamchat/block_digest.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/new_events.h"
#include "internal/teamproto/file_limits.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

// Each block but the last holds exactly this many plain bytes, so sealed block i starts at i *
// kSealedBlock in the blob.
constexpr size_t kBlock = static_cast<size_t>(teamproto::kFileBlockSize);
constexpr size_t kSealedBlock = kBlock + kFileGCMTag;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The index is written big-endian into the first four bytes and the other eight stay zero: index
// 258 gives 0, 0, 1, 2 and then zeros. Nonces are distinct per index only, so they stay unique
// only while each key belongs to one file.
void Nonce(uint32_t index, unsigned char out[kFileNonceLen]) {
  std::memset(out, 0, kFileNonceLen);
  out[0] = static_cast<unsigned char>(index >> 24);
  out[1] = static_cast<unsigned char>(index >> 16);
  out[2] = static_cast<unsigned char>(index >> 8);
  out[3] = static_cast<unsigned char>(index);
}

// OpenSSL's error queue is not read; the step named in `what` is all that tells these failures
// apart.
base::Error SslError(std::string_view what) {
  return base::MakeError(base::kInternal, "teamchat: файловый шифр: {}", what);
}

// One AES-256-GCM context with the key set once; each block sets its nonce.
class BlockCipher {
 public:
  static Result<BlockCipher> New(std::string_view key, bool encrypt) {
    if (key.size() != kFileKeyLen) return base::Error(kErrFileKeyLen);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* aes = EVP_aes_256_gcm();
    // The nonce is left null here and comes with each block. A context that could not be allocated
    // counts as a failed init and takes the same error path.
    const int ok =
        ctx ? (encrypt ? EVP_EncryptInit_ex(ctx.get(), aes, nullptr, U(key), nullptr)
                       : EVP_DecryptInit_ex(ctx.get(), aes, nullptr, U(key), nullptr))
            : 0;
    if (ok != 1) return SslError("ключ");
    return BlockCipher(std::move(ctx), encrypt);
  }

  // plain -> out (plain.size() + 16 bytes).
  Result<> Seal(uint32_t index, std::string_view plain, char* out) {
    unsigned char nonce[kFileNonceLen];
    Nonce(index, nonce);
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out);
    // Null cipher and key keep what New set and change only the nonce. GCM does not pad, so the
    // ciphertext is as long as the plain bytes, the final call adds nothing, and the tag fits
    // right behind. The tag can be fetched only after the final call. An empty block skips the
    // update and still gets a tag.
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        (!plain.empty() &&
         EVP_EncryptUpdate(ctx_.get(), o, &len, U(plain), static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx_.get(), o + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kFileGCMTag, o + plain.size()) != 1) {
      return SslError("шифрование");
    }
    return Ok();
  }

  // sealed -> out (sealed.size() - 16 bytes).
  Result<> Open(uint32_t index, std::string_view sealed, char* out) {
    // Checked before the subtraction below, which would wrap round for a shorter block.
    if (sealed.size() < kFileGCMTag) return base::Error(kErrFileBadBlock);
    const size_t n = sealed.size() - kFileGCMTag;
    unsigned char nonce[kFileNonceLen];
    Nonce(index, nonce);
    // Copied out because the ctrl call takes a non-const pointer while `sealed` is read-only.
    unsigned char tag[kFileGCMTag];
    std::memcpy(tag, sealed.data() + n, kFileGCMTag);
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out);
    // The tag has to be set before the final call, which is the one that compares it. Until that
    // call succeeds, the bytes in `out` are not authenticated.
    if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        (n > 0 && EVP_DecryptUpdate(ctx_.get(), o, &len, U(sealed), static_cast<int>(n)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kFileGCMTag, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), o + n, &len) != 1) {
      // The update may already have written plain bytes that then failed the tag check, so they
      // are wiped before the caller gets the error.
      OPENSSL_cleanse(out, n);
      return base::Error(kErrFileBadBlock);
    }
    return Ok();
  }

 private:
  // The flag is not stored: New has already used it to pick the init call.
  BlockCipher(CipherCtx ctx, bool) : ctx_(std::move(ctx)) {}
  CipherCtx ctx_;
};

// Reads until n bytes or the end; the count read.
Result<size_t> ReadFull(ByteSource& src, char* buf, size_t n) {
  size_t got = 0;
  // A source may give less than asked for, so one read proves nothing. A result below n means that
  // the source ended, which is how callers recognise a last or cut block. On an error the count is
  // lost, though part of buf may be filled.
  while (got < n) {
    QUOREL_ASSIGN_OR_RETURN(size_t r, src.Read(buf + got, n - got));
    if (r == 0) break;
    got += r;
  }
  return got;
}

std::string Hex(const unsigned char* p, size_t n) {
  return base::LowerHex(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Upper-case letters are refused; CleanFileMIME lowers them before it asks.
bool TokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the terminating zero of its string, so without the second test a NUL byte
  // would pass as a token character.
  return std::strchr("!#$&-^_.+", c) != nullptr && c != '\0';
}

}  // namespace

// The view shrinks by what was copied, so an exhausted source gives 0, the end signal. It does not
// own the bytes; they must outlive it.
Result<size_t> StringSource::Read(char* buf, size_t n) {
  const size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    // One successful read is passed on even if short, and 0 is the end. Only an interrupted call
    // is repeated.
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::ErrnoError(errno, "teamchat: чтение файла");
  }
}

Result<> FdSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(errno, "teamchat: запись файла");
    }
    // write may take only part of the bytes; the rest goes round again.
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

Result<Bytes> NewFileKey() { return RandomBytes(kFileKeyLen); }

// Sets up a context of its own for each call. The caller must not use the same key and index for
// two different blocks.
Result<Bytes> SealFileBlock(std::string_view key, uint32_t index, std::string_view plain) {
  QUOREL_ASSIGN_OR_RETURN(BlockCipher c, BlockCipher::New(key, true));
  Bytes out(plain.size() + kFileGCMTag, '\0');
  QUOREL_RETURN_IF_ERROR(c.Seal(index, plain, out.data()));
  return out;
}

Result<Bytes> OpenFileBlock(std::string_view key, uint32_t index, std::string_view sealed) {
  // Both checks come before the output is sized, as the subtraction needs at least a tag's length.
  // The key goes first, so its error wins when both are wrong.
  if (key.size() != kFileKeyLen) return base::Error(kErrFileKeyLen);
  if (sealed.size() < kFileGCMTag) return base::Error(kErrFileBadBlock);
  QUOREL_ASSIGN_OR_RETURN(BlockCipher c, BlockCipher::New(key, false));
  Bytes out(sealed.size() - kFileGCMTag, '\0');
  QUOREL_RETURN_IF_ERROR(c.Open(index, sealed, out.data()));
  return out;
}

namespace {

// With a digest, the plain buffers are used in turn: the digest may lag
// behind by all but one of them while the next blocks are read and sealed.
Result<int64_t> Encrypt(std::string_view key, ByteSource& plain, ByteSink& blob,
                        BlockDigest* digest) {
  // A key of the wrong length is refused here, before anything is read from `plain`.
  QUOREL_ASSIGN_OR_RETURN(BlockCipher c, BlockCipher::New(key, true));
  // Not cleared first: only what a block put there is read, and only that
  // is wiped (once the digest has let go of it, however the loop ends).
  struct Plain {
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kBlock);
    size_t used = 0;
    ~Plain() { OPENSSL_cleanse(bytes.get(), used); }
  };
  // With a lag of 3 there are four buffers: when block 4 takes buffer 0 again, the digest can be
  // busy with blocks 1 to 3 at most.
  std::vector<Plain> buffers(digest != nullptr ? digest->behind() + 1 : 1);
  // Declared after the buffers and so destroyed before them: on every return the digest lets go
  // first, and only then are the buffers wiped and freed.
  struct Drain {
    BlockDigest* digest;
    ~Drain() {
      if (digest != nullptr) digest->Drain();
    }
  } drain{digest};
  std::string sealed;
  int64_t count = 0;
  for (;;) {
    Plain& b = buffers[static_cast<size_t>(count) % buffers.size()];
    auto got = ReadFull(plain, b.bytes.get(), kBlock);
    if (!got) {
      b.used = kBlock;  // a part of a block may have come
      return std::unexpected(got.error());
    }
    const size_t n = *got;
    // The mark only grows. A buffer that held a full block and then a last one of 5 bytes still
    // has the older bytes behind those 5, and they need wiping too.
    b.used = std::max(b.used, n);
    // The input ended on a block boundary or was empty. No empty block is sealed, so empty input
    // gives 0 blocks and an empty blob.
    if (n == 0) break;
    // A larger index would not fit the four nonce bytes and would repeat an earlier nonce under
    // the same key. The test follows the read, so input that ends exactly here still succeeds.
    if (count >= int64_t{0xFFFFFFFF}) return base::Error(kErrFileBadNonce);
    // The sink may keep the sealed buffer and give back another one; what
    // it held is overwritten whole by the seal. (The count handed to the
    // callback may be the grown capacity, so the size is given as such.)
    const size_t sealed_size = n + kFileGCMTag;
    sealed.resize_and_overwrite(sealed_size, [sealed_size](char*, size_t) { return sealed_size; });
    const std::string_view block(b.bytes.get(), n);
    QUOREL_RETURN_IF_ERROR(c.Seal(static_cast<uint32_t>(count), block, sealed.data()));
    // The digest keeps looking at this buffer after Feed returns; the rotation above leaves it
    // untouched until then.
    if (digest != nullptr) digest->Feed(block);
    QUOREL_RETURN_IF_ERROR(blob.Give(sealed));
    ++count;
    if (n < kBlock) break;  // the reader ended inside this block
  }
  return count;
}

}  // namespace

Result<int64_t> EncryptStream(std::string_view key, ByteSource& plain, ByteSink& blob) {
  return Encrypt(key, plain, blob, nullptr);
}

// The digest is left drained but not finished; the caller gets the hash from Finish.
Result<int64_t> EncryptStream(std::string_view key, ByteSource& plain, ByteSink& blob,
                              BlockDigest& digest) {
  return Encrypt(key, plain, blob, &digest);
}

// If block i fails, blocks 0 to i-1 are already in the sink, so the output counts only once Ok is
// returned.
Result<> DecryptStream(std::string_view key, int64_t blocks, ByteSource& blob, ByteSink& plain) {
  if (blocks <= 0) return Ok();
  QUOREL_ASSIGN_OR_RETURN(BlockCipher c, BlockCipher::New(key, false));
  std::string sealed;
  std::string out;
  for (int64_t i = 0; i < blocks; ++i) {
    if (i >= int64_t{0xFFFFFFFF}) return base::Error(kErrFileBadNonce);
    // Of three blocks, 0 and 1 must be full and are read to a fixed size; block 2 takes whatever
    // is left.
    if (i + 1 < blocks) {
      sealed.resize(kSealedBlock);
      QUOREL_ASSIGN_OR_RETURN(size_t n, ReadFull(blob, sealed.data(), kSealedBlock));
      if (n != kSealedBlock) {
        return base::MakeError(base::kInvalidArgument, "teamchat: блок {} обрезан ({} байт)", i, n);
      }
    } else {
      // Bytes appended to the blob land in the last block and shift what is taken as its tag, so
      // it does not open.
      sealed.clear();
      char chunk[65536];
      for (;;) {
        QUOREL_ASSIGN_OR_RETURN(size_t n, blob.Read(chunk, sizeof chunk));
        if (n == 0) break;
        sealed.append(chunk, n);
      }
    }
    // A missing last block arrives here as zero bytes and is refused before the subtraction.
    if (sealed.size() < kFileGCMTag) return base::Error(kErrFileBadBlock);
    out.resize(sealed.size() - kFileGCMTag);
    QUOREL_RETURN_IF_ERROR(c.Open(static_cast<uint32_t>(i), sealed, out.data()));
    QUOREL_RETURN_IF_ERROR(plain.Write(out));
  }
  return Ok();
}

// `sha256` is written as given; only the key length is checked.
Result<std::string> FileBodyJSON(std::string_view key, std::string_view sha256) {
  if (key.size() != kFileKeyLen) return base::Error(kErrFileKeyLen);
  base::JsonWriter w;
  w.BeginObject().Field("key", base::EncodeBase64(key)).Field("sha256", sha256).EndObject();
  return w.Take();
}

Result<FileBody> ParseFileBody(std::string_view body) {
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJson(body));
  if (!j.is_object()) return base::MakeError(base::kInvalidArgument, "teamchat: тело файла не объект");
  std::string key64, sha;
  QUOREL_RETURN_IF_ERROR(base::ReadStringMember(j, "key", key64));
  QUOREL_RETURN_IF_ERROR(base::ReadStringMember(j, "sha256", sha));
  QUOREL_ASSIGN_OR_RETURN(Bytes key, base::DecodeBase64(key64));
  // A body without a "key" member ends here as well, its key having zero bytes. The digest text is
  // not checked here; OpenVerifiedFile compares it later.
  if (key.size() != kFileKeyLen) return base::Error(kErrFileKeyLen);
  return FileBody{std::move(key), std::move(sha)};
}

std::string CleanFileMIME(std::string_view mime) {
  static constexpr std::string_view kDefault = "application/octet-stream";
  std::string_view m = mime.substr(0, mime.find(';'));
  while (!m.empty() && (m.front() == ' ' || m.front() == '\t')) m.remove_prefix(1);
  while (!m.empty() && (m.back() == ' ' || m.back() == '\t')) m.remove_suffix(1);
  // The limit applies to the whole input, dropped parameters included.
  if (mime.size() > static_cast<size_t>(teamproto::kMaxFileMIME)) return std::string(kDefault);
  std::string out;
  for (char c : m) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const size_t slash = out.find('/');
  // Refuses text with no slash, "/png" with no type and "image/" with no subtype.
  if (slash == std::string::npos || slash == 0 || slash + 1 == out.size()) {
    return std::string(kDefault);
  }
  // Only the first slash is exempt, so "image/png/x" fails at the second. Spaces, line breaks and
  // non-ASCII bytes fail too.
  for (size_t i = 0; i < out.size(); ++i) {
    if (i != slash && !TokenChar(out[i])) return std::string(kDefault);
  }
  return out;
}

Result<teamproto::RoomEvent> NewFileEvent(std::string_view room_id, std::string_view file_id,
                                          std::string_view name, std::string_view mime,
                                          int64_t size, int64_t blocks, int64_t dur_ms,
                                          std::string_view key, std::string_view sha256) {
  QUOREL_ASSIGN_OR_RETURN(teamproto::RoomEvent e, NewTextEvent(room_id, ""));
  e.kind = "file";
  e.file_id = std::string(file_id);
  e.file_name = std::string(name);
  e.file_size = size;
  e.file_mime = CleanFileMIME(mime);
  // Size and block count are not compared here, but OpenVerifiedFile refuses a file unless the
  // count equals FileBlocks(size).
  e.file_chunks = blocks;
  e.file_dur_ms = dur_ms;
  // Only a key of the wrong length fails here; the body then stays empty.
  if (auto body = FileBodyJSON(key, sha256)) e.body = std::move(body).value();
  return e;
}

Result<std::string> FileSHA256(ByteSource& source) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return SslError("sha256");
  std::string buf(65536, '\0');
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(size_t n, source.Read(buf.data(), buf.size()));
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), n) != 1) return SslError("sha256");
  }
  // Sized for the longest digest OpenSSL has; `len` comes back as 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return SslError("sha256");
  return Hex(digest, len);
}

// Rounds up: 1048576 bytes make 1 block and 1048577 make 2. An empty file has none, matching what
// the sealing loop counts.
int64_t FileBlocks(int64_t size) {
  if (size <= 0) return 0;
  return (size + teamproto::kFileBlockSize - 1) / teamproto::kFileBlockSize;
}

Result<base::UniqueFd> UnnamedTempFile() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  // O_EXCL together with O_TMPFILE means that the file cannot be linked into a directory later.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
  if (fd >= 0) return base::UniqueFd(fd);
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string tmpl = (std::filesystem::path(dir) / "quorel-file-XXXXXX").string();
  // mkostemp puts the real name into `tmpl`, which is what the unlink below needs.
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::ErrnoError(errno, "teamchat: временный файл");
  base::UniqueFd owned(fd);
  if (::unlink(tmpl.c_str()) != 0 || ::fchmod(fd, 0600) != 0) {
    // Saved first, as the second unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmpl.c_str());
    return base::ErrnoError(err, "teamchat: временный файл");
  }
  return owned;
}

Result<base::UniqueFd> OpenVerifiedFile(std::string_view key, int64_t size, int64_t blocks,
                                        std::string_view sha256, ByteSource& blob) {
  // The limits are tested before FileBlocks is called, and all of it before a file is created or
  // the blob is read.
  if (size < 0 || size > teamproto::kMaxFileSize || blocks < 0 ||
      blocks > teamproto::kMaxFileBlocks || blocks != FileBlocks(size)) {
    return base::Error(kErrFileDamaged);
  }
  if (key.size() != kFileKeyLen) return base::Error(kErrFileKeyLen);
  QUOREL_ASSIGN_OR_RETURN(base::UniqueFd fd, UnnamedTempFile());
  QUOREL_ASSIGN_OR_RETURN(BlockCipher c, BlockCipher::New(key, false));
  // One byte more than the largest sealed block shows a blob that runs on.
  // The buffers are not cleared first: only what a block put there is read.
  auto sealed = std::make_unique_for_overwrite<char[]>(kSealedBlock + 1);
  // Plain buffers in turn: the digest may lag behind by all but one of
  // them, so that a block that takes longer on either side holds up neither.
  // Declared before the digest, so that they outlive its thread and are
  // wiped after it stopped (as far as a block filled them).
  constexpr size_t kPlainBuffers = 4;
  struct Plain {
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kBlock);
    size_t used = 0;
    ~Plain() { OPENSSL_cleanse(bytes.get(), used); }
  } plain[kPlainBuffers];
  BlockDigest digest(kPlainBuffers - 1);
  FdSink sink(fd.get());
  int64_t total = 0;
  for (int64_t i = 0; i < blocks; ++i) {
    const bool last = i + 1 == blocks;
    QUOREL_ASSIGN_OR_RETURN(size_t n,
                            ReadFull(blob, sealed.get(), last ? kSealedBlock + 1 : kSealedBlock));
    // In order: a block before the last that is cut short, a last block that runs on, and one too
    // short to hold a tag, which would wrap the subtraction below.
    if ((!last && n != kSealedBlock) || n > kSealedBlock || n < kFileGCMTag) {
      return base::Error(kErrFileDamaged);
    }
    Plain& out = plain[i % kPlainBuffers];
    // Raised before the block is opened, so the buffer is wiped to this length even when opening
    // fails.
    out.used = std::max(out.used, n - kFileGCMTag);
    if (!c.Open(static_cast<uint32_t>(i), std::string_view(sealed.get(), n), out.bytes.get())) {
      return base::Error(kErrFileDamaged);
    }
    const std::string_view p(out.bytes.get(), n - kFileGCMTag);
    digest.Feed(p);  // hashed while it is written
    QUOREL_RETURN_IF_ERROR(sink.Write(p));
    total += static_cast<int64_t>(p.size());
  }
  // Nothing may follow the last block (nor come at all for an empty file).
  char extra;
  QUOREL_ASSIGN_OR_RETURN(size_t more, ReadFull(blob, &extra, 1));
  // Up to three blocks may still be waiting to be hashed, so the digest is complete only after
  // this call.
  QUOREL_ASSIGN_OR_RETURN(std::string hex, digest.Finish());
  // The length needs its own test because the block count is coarse: 2 MiB + 100 and 2 MiB + 99
  // bytes both make three blocks.
  if (more != 0 || total != size) return base::Error(kErrFileDamaged);
  // The computed hex is lower-case, so an announced digest in capitals matches as well.
  if (hex != base::ToLowerAscii(sha256)) return base::Error(kErrFileDamaged);
  // Writing left the offset at the end. Any return before this point closes the descriptor, and
  // the nameless file goes with it.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::ErrnoError(errno, "teamchat: временный файл");
  return fd;
}

}  // namespace quorel::teamchat
