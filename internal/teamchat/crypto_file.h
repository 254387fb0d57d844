#pragma once
// File encryption: one fresh 32-byte key per file, the file sealed in blocks
// of 1 MiB with AES-256-GCM (nonce = big-endian block index, then 8 zero
// bytes; no additional data) and the sealed blocks laid end to end as the
// blob. The key and the file's SHA-256 travel only inside the body of the
// "file" event. Stateless; safe on any number of threads.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/teamproto/records.h"

namespace quorel::teamchat {

class BlockDigest;
using teamproto::Bytes;

inline constexpr size_t kFileKeyLen = 32;
inline constexpr size_t kFileNonceLen = 12;
inline constexpr size_t kFileGCMTag = 16;
inline constexpr size_t kFileBlockOverhead = kFileGCMTag;

inline constexpr base::ErrorId kErrFileKeyLen{"teamchat: файловый ключ должен быть 32 байта"};
inline constexpr base::ErrorId kErrFileBadBlock{"teamchat: повреждённый файловый блок"};
inline constexpr base::ErrorId kErrFileBadNonce{
    "teamchat: файл слишком большой (индекс блока вне uint32)"};
// What the user is told about a blob that does not give the announced file.
inline constexpr base::ErrorId kErrFileDamaged{"файл повреждён"};

// Where stream operations read from: up to n bytes, 0 only at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // For a source fed by another thread: a Read waiting for input (now or
  // later) fails instead. Safe on any thread.
  virtual void Interrupt() {}
};
// Where they write to.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Result<> Write(std::string_view bytes) = 0;
  // Hands a whole buffer over; `bytes` comes back as a buffer to fill next
  // (content and size unspecified). A sink that keeps buffers may take it
  // instead of copying; this one writes it and gives it back.
  virtual base::Result<> Give(std::string& bytes) { return Write(bytes); }
};

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};
class StringSink final : public ByteSink {
 public:
  base::Result<> Write(std::string_view bytes) override {
    out.append(bytes);
    return base::Ok();
  }
  std::string out;
};
// Borrowed descriptors; reads and writes retry on EINTR and short writes.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Result<> Write(std::string_view bytes) override;

 private:
  int fd_;
};

// A new key from the cryptographic random source.
base::Result<Bytes> NewFileKey();
// Ciphertext followed by the tag. kErrFileKeyLen for a key that is not 32 bytes.
base::Result<Bytes> SealFileBlock(std::string_view key, uint32_t index, std::string_view plain);
// kErrFileBadBlock for a block shorter than the tag or failing authentication.
base::Result<Bytes> OpenFileBlock(std::string_view key, uint32_t index, std::string_view sealed);

// Seals everything the source gives, block by block, into the sink (one
// buffer handed over per sealed block, see ByteSink::Give) and gives the
// block count. Holds one 1 MiB plain buffer and the sealed one in hand.
base::Result<int64_t> EncryptStream(std::string_view key, ByteSource& plain, ByteSink& blob);
// The same, and each plain block goes to `digest` as soon as it is sealed
// (the digest then hashes it while the next blocks are read and sealed: one
// plain buffer more is held than the digest may lag behind).
base::Result<int64_t> EncryptStream(std::string_view key, ByteSource& plain, ByteSink& blob,
                                    BlockDigest& digest);
// Opens `blocks` sealed blocks (the last is everything that remains) and
// writes each plain block as it opens. For callers that release nothing
// before the end, see OpenVerifiedFile.
base::Result<> DecryptStream(std::string_view key, int64_t blocks, ByteSource& blob,
                             ByteSink& plain);

struct FileBody {
  Bytes key;
  std::string sha256;
};
// {"key":"<base64>","sha256":"<hex>"}
base::Result<std::string> FileBodyJSON(std::string_view key, std::string_view sha256);
base::Result<FileBody> ParseFileBody(std::string_view body);

// `type/subtype` in token syntax, lower-cased, parameters dropped; anything
// else (and anything over 128 bytes) is "application/octet-stream".
std::string CleanFileMIME(std::string_view mime);

// A "file" event with the file members and the body; the MIME type cleaned;
// file_dur_ms as given (0 leaves it out of the JSON).
base::Result<teamproto::RoomEvent> NewFileEvent(std::string_view room_id, std::string_view file_id,
                                                std::string_view name, std::string_view mime,
                                                int64_t size, int64_t blocks, int64_t dur_ms,
                                                std::string_view key, std::string_view sha256);

// SHA-256 of everything the source gives, as lower-case hex.
base::Result<std::string> FileSHA256(ByteSource& source);

// The number of blocks of a file of `size` bytes.
int64_t FileBlocks(int64_t size);

// Decrypts a downloaded blob into an unnamed 0600 temporary file (O_TMPFILE
// in $TMPDIR or /tmp, else mkstemp and an immediate unlink) and gives it
// positioned at its start only when the file is exactly `size` bytes with the
// announced SHA-256: no plain byte is released before that. Refused as
// kErrFileDamaged ("файл повреждён"): a size over the limit, a block count
// over 100 or not matching the size, a block that does not open, a last
// block over 1 MiB + 16 bytes, bytes left over, a wrong length or digest.
// The source's own errors pass up unchanged.
base::Result<base::UniqueFd> OpenVerifiedFile(std::string_view key, int64_t size, int64_t blocks,
                                              std::string_view sha256, ByteSource& blob);

// An unnamed 0600 temporary file (see above).
base::Result<base::UniqueFd> UnnamedTempFile();

}  // namespace quorel::teamchat
