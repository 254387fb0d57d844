#pragma once
// The page's bound operations on team-chat files. The page can pass only
// JSON: an upload arrives as base64 chunks (or bytes) staged in an unnamed
// temporary file, which the relay upload reads as it grows (StagedUpload); a
// download is fetched and verified by the handlers, then read back in pieces
// under a random token. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/teamsync/file_reply.h"

namespace quorel::teamchat {
class Store;
}  // namespace quorel::teamchat

namespace quorel::teamsync {

class StagedUpload;

// Limits of the bindings.
inline constexpr int64_t kFileChunkLimit = 8 * 1024 * 1024;  // largest decoded chunk
inline constexpr int64_t kFileReadLimit = 4 * 1024 * 1024;   // largest piece read back
inline constexpr std::chrono::minutes kFileChunkTTL{30};     // age of a sweep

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
