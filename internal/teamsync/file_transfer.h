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
// The page's bound operations on these handlers are in file_bindings.h.
// Temporary files never have a name on disk (O_TMPFILE, else mkstemp and an
// unlink at once, mode 0600), so a crash leaves no plain bytes behind.
//
// Thread-safe: the handlers run on any number of call threads.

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
#include "internal/teamsync/file_reply.h"

namespace quorel::teamchat {
class Signals;
class Store;
}  // namespace quorel::teamchat

namespace quorel::teamsync {

// The uploads running in this process, by file id: the cancel function and
// the counter of plain bytes taken in (shared with whoever reads it). Only one
// upload of a file id runs at a time. The lock is held for one map access.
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

}  // namespace quorel::teamsync
