#pragma once
// Encrypted files of the team chat, sent and fetched through the room's
// relay.
//
// The handlers: an announce checks name, type and size, draws the file key
// and records the upload; an upload streams the plain bytes through block
// encryption straight into a PUT of the blob, checks that exactly the
// announced bytes came and queues the "file" event in the outbox; a download
// fetches and decrypts the blob into an unnamed temporary file and hands it
// over only when its length and SHA-256 match the event. Every handler
// answers a status and a JSON object ({"error": text} from 400 on), so the
// front end sees one shape whatever went wrong.
//
// The bindings (FileBindings) bridge the page, which can pass only JSON: an
// upload arrives as base64 chunks staged in an unnamed temporary file, which
// the relay upload reads as it grows (StagedUpload), a download is read back
// in base64 pieces under a random token. Temporary
// files never have a name on disk (O_TMPFILE, else mkstemp and an unlink at
// once, mode 0600), so a crash leaves no plain bytes behind.
//
// Thread-safe: the handlers and bindings run on any number of call threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/relay/file_blocks.h"
#include "internal/teamchat/crypto_file.h"

namespace quorel::teamchat {
class Signals;
class Store;
}  // namespace quorel::teamchat

namespace quorel::teamsync {

class StagedUpload;

// Status of an upload ended by a cancel (outside the standard HTTP set).
inline constexpr int kStatusCancelled = 499;

// Limits of the bindings.
inline constexpr int64_t kFileChunkLimit = 8 * 1024 * 1024;  // largest decoded chunk
inline constexpr int64_t kFileReadLimit = 4 * 1024 * 1024;   // largest piece read back
inline constexpr std::chrono::minutes kFileChunkTTL{30};     // age of a sweep

struct FileTransferOptions {
  // Name resolution, stall timeout (30 s) and X-TC-TS clock of the relay
  // requests; the relay address checks use the same resolver.
  relay::BlockOptions blocks;
  // Wake and Publish after an upload is queued; the program's hub signals
  // when null.
  teamchat::Signals* signals = nullptr;
};

// A handler's answer: the status and the JSON object.
struct FileReply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
  bool ok() const { return status < 400; }
  // The `error` member ("" when none).
  std::string error() const;
};

// The uploads running in this process, by file id: the cancel function and
// the counter of plain bytes taken in (shared with whoever reads it). Only one
// upload of a file id runs at a time. The lock is held for one map access.
using ProgressCounter = std::shared_ptr<std::atomic<int64_t>>;
class UploadRegistry {
 public:
  // Registers the cancel function of an upload starting now; false (and
  // nothing changed) while another upload of the id runs.
  bool BeginUpload(std::string_view file_id, base::CancelFunc cancel);
  // Calls the registered cancel function; whether there was one.
  bool CancelUpload(std::string_view file_id);
  void ClearUploadCancel(std::string_view file_id);
  bool UploadRunning(std::string_view file_id);

  void SetProgress(std::string_view file_id, ProgressCounter counter);
  // The counter, or null.
  ProgressCounter Progress(std::string_view file_id);
  void ClearProgress(std::string_view file_id);

 private:
  std::mutex mu_;
  std::map<std::string, base::CancelFunc, std::less<>> cancel_;
  std::map<std::string, ProgressCounter, std::less<>> progress_;
};
UploadRegistry& FileUploads();

// "100МБ", "3КБ", "1500Б", "0МБ".
std::string HumanFileSize(int64_t size);

// ---- handlers ----

// {"file_id", "block_size"}; 400 for a missing room or name, a name over 200
// characters, a type over 128 bytes, a room without relay; 413 for a size
// outside 0..100 MiB; 404 for an unknown room.
FileReply HandleFileInit(teamchat::Store& store, std::string_view room_id, std::string_view name,
                         std::string_view mime, int64_t size);

// Streams `body` (the plain file) to the relay and queues the file event:
// {"file_id", "status": "queued"}. 409 while another upload of the id runs or
// after it was queued, 409/413 when the relay refuses the blob, 413/422 for a
// body longer/shorter than announced, 499 when cancelled (by FileCancel or
// `ctx`), 400 for a broken transfer, 502 for another relay status. A relay
// that redirects the PUT gets the body again after `rewind` (without one such
// an upload fails). The status shows the bytes read from `body`, or `shown`
// when given (a staging shows the bytes it took in).
FileReply HandleFileUpload(const base::Context& ctx, teamchat::Store& store,
                           std::string_view file_id, std::string_view room_id,
                           teamchat::ByteSource& body, const FileTransferOptions& options = {},
                           const std::function<base::Result<>()>& rewind = {},
                           ProgressCounter shown = nullptr);

// {"state", "uploaded_bytes", "total_bytes"}.
FileReply HandleFileStatus(teamchat::Store& store, std::string_view file_id,
                           std::string_view room_id);

// Stops a running upload, deletes the blob as far as possible and the record:
// {"ok": "true"}; 404 for an unknown id. The room plays no part.
FileReply HandleFileCancel(teamchat::Store& store, std::string_view file_id,
                           const FileTransferOptions& options = {});

// A received file, verified: `file` is an unnamed temporary file at offset 0
// holding exactly `size` bytes with the event's SHA-256. On failure only
// `reply` is set (404 no event, 422 no key, 502 blob missing or damaged).
struct FileDownload {
  FileReply reply;
  base::UniqueFd file;
  int64_t size = 0;
  std::string mime;
};
FileDownload HandleFileDownload(const base::Context& ctx, teamchat::Store& store,
                                std::string_view file_id, std::string_view room_id,
                                const FileTransferOptions& options = {});

// ---- bindings ----

// The payload of a binding's error: the handler's status.
struct FileErrorStatus {
  int status = 0;
};

class FileBindings {
 public:
  struct Options {
    FileTransferOptions transfer;
    // Ages of staged uploads and prepared downloads (the system's when null).
    base::Clock* clock = nullptr;
  };
  FileBindings();
  explicit FileBindings(Options options);
  // Closes every staged upload and prepared download.
  ~FileBindings();
  FileBindings(const FileBindings&) = delete;
  FileBindings& operator=(const FileBindings&) = delete;

  // A null store is "командный чат не активен". Errors carry the handler's
  // `error` text (else "HTTP <status>") and a FileErrorStatus payload.

  // {"file_id", "block_size"}.
  base::Result<nlohmann::json> Init(teamchat::Store* store, std::string_view room_id,
                                    std::string_view name, std::string_view mime, int64_t size);
  // Appends a base64 chunk (at most 8 MiB decoded) to the staged file:
  // {"received", "total"}. A refused chunk leaves the staging as it was. The
  // first chunk starts the upload to the relay; when that has failed, the
  // next chunk answers its error and drops the staging.
  base::Result<nlohmann::json> Chunk(teamchat::Store* store, std::string_view room_id,
                                     std::string_view file_id, std::string_view data_base64);
  // The same with the bytes as they are.
  base::Result<nlohmann::json> ChunkBytes(teamchat::Store* store, std::string_view room_id,
                                          std::string_view file_id, std::string_view bytes);
  // Ends the staging and waits for its upload: {"file_id", "status"}.
  base::Result<nlohmann::json> Finish(teamchat::Store* store, std::string_view room_id,
                                      std::string_view file_id);
  // {"state", "uploaded_bytes", "total_bytes"}.
  base::Result<nlohmann::json> Status(teamchat::Store* store, std::string_view room_id,
                                      std::string_view file_id);
  // Drops the staging and cancels: {"ok": "true"}.
  base::Result<nlohmann::json> Cancel(teamchat::Store* store, std::string_view room_id,
                                      std::string_view file_id);
  // Fetches and verifies a received file: {"token", "size", "mime"}.
  base::Result<nlohmann::json> DownloadPrep(teamchat::Store* store, std::string_view room_id,
                                            std::string_view file_id);
  // Up to `length` (1 to 4 MiB) bytes at `offset`: {"data": base64, "read":
  // offset + bytes read, "eof"}.
  base::Result<nlohmann::json> Read(std::string_view token, int64_t offset, int64_t length);
  // The same with the bytes as they are: {"data": a binary value, "read",
  // "eof"}. For callers that carry bytes unencoded (the desktop bridge).
  base::Result<nlohmann::json> ReadBytes(std::string_view token, int64_t offset, int64_t length);
  // Closes a prepared download; unknown tokens are ignored.
  void Drop(std::string_view token);

  // For tests.
  size_t StagedCount();
  size_t PreparedCount();

 private:
  struct Prepared;
  struct Piece {
    std::vector<uint8_t> bytes;
    int64_t read = 0;
    bool eof = false;
  };
  base::Result<Piece> ReadPiece(std::string_view token, int64_t offset, int64_t length);
  // A chunk as base64 (`base64` not null) or as bytes.
  base::Result<nlohmann::json> StageChunk(teamchat::Store* store, std::string_view room_id,
                                          std::string_view file_id, const std::string_view* base64,
                                          std::string_view bytes);
  using Gone = std::vector<std::unique_ptr<StagedUpload>>;
  // Moves stagings 30 minutes old into `gone` (stopped once the lock is
  // released).
  void SweepStagingLocked(Gone& gone);
  void DropStaging(std::string_view file_id);
  base::SteadyTime Now();

  Options options_;
  std::mutex staging_mu_;  // may be held while the registry's lock is taken
  std::map<std::string, std::unique_ptr<StagedUpload>, std::less<>> staging_;
  std::mutex downloads_mu_;
  std::map<std::string, std::shared_ptr<Prepared>, std::less<>> downloads_;
};

// The process's bindings, used by the desktop shell.
FileBindings& DefaultFileBindings();

// The page's bound operations, by name, with the members of the page's JSON
// object: "TeamChatFileInit" (room_id, name, mime, size; an empty or missing
// mime is "application/octet-stream"), "TeamChatFileChunk" (room_id, file_id,
// data; "TeamChatFileChunkBytes" with data a binary value),
// "TeamChatFileFinish", "TeamChatFileStatus", "TeamChatFileCancel",
// "TeamChatFileDownloadPrep" (room_id, file_id), "TeamChatFileRead" (token,
// offset, length; "TeamChatFileReadBytes" the same with the bytes unencoded)
// and "TeamChatFileDrop" (token; always {"ok": true}). The seven that need
// the store answer "team-chat plugin not active" for a null store. A member
// of the wrong type is "<name>: ожидалась строка", "<name>: ожидались байты"
// or "<name>: ожидалось целое число"; an unknown operation is kNotFound.
bool IsFileBinding(std::string_view op);
base::Result<nlohmann::json> CallFileBinding(FileBindings& files, teamchat::Store* store,
                                             std::string_view op, const nlohmann::json& args);

}  // namespace quorel::teamsync
