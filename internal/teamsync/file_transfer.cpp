/*
 * Moves files between the local store and a room's relay, each handler answering with a status and
 * a JSON object. An upload begins as a stored record with its key, is encrypted and hashed on its
 * way to the relay, and ends as a file event in the outbox; a download starts from such an event.
 * Running uploads share a process-wide registry, which admits one per file and lets status and
 * cancel calls reach it from other threads. An upload that fails between the relay request and the
 * queued event asks the relay to delete its blob.
 */
#include "internal/teamsync/file_transfer.h"

#include <unistd.h>

#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include "internal/base/log.h"
#include "internal/relay/address_guard.h"
#include "internal/teamchat/block_digest.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/store.h"
#include "internal/teamproto/file_limits.h"
#include "internal/tools/web/url_safety.h"

namespace quorel::teamsync {
namespace {

using base::Result;
using nlohmann::json;

FileReply Reply(int status, json body) { return {status, std::move(body)}; }
FileReply Err(int status, std::string text) { return {status, json{{"error", std::move(text)}}}; }

// Code points of UTF-8 text (continuation bytes are not counted).
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // The top two bits of a continuation byte are 10, so "файл", 8 bytes long, counts as 4.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool LowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

tools::HostResolver& ResolverOf(const FileTransferOptions& options) {
  return options.blocks.resolver != nullptr ? *options.blocks.resolver
                                            : tools::SystemResolver::Get();
}

teamchat::Signals& SignalsOf(const FileTransferOptions& options) {
  return options.signals != nullptr ? *options.signals : teamchat::HubSignals();
}

// What a relay request of a room needs: its HTTP base and the identity.
struct RelayAccess {
  std::string base;
  std::unique_ptr<teamchat::Crypto> identity;
};
// The room's relay, or the answer that says why not.
std::variant<RelayAccess, FileReply> Access(const base::Context& ctx, teamchat::Store& store,
                                            std::string_view room_id,
                                            const FileTransferOptions& options) {
  // The status tells which step failed: 404 the room, 400 its relay address, 500 the local
  // identity.
  auto room = store.Room(room_id);
  if (!room) return Err(404, "комната не найдена");
  auto base = relay::RelayHTTPBase(ctx, room->relay_url, ResolverOf(options));
  if (!base) return Err(400, base.error().What());
  auto identity = teamchat::Crypto::New(store);
  if (!identity) return Err(500, identity.error().What());
  return RelayAccess{std::move(*base), std::move(*identity)};
}

// Removes a blob after a failed upload; its own failure changes nothing.
void DeleteBlob(const RelayAccess& access, std::string_view room_id, std::string_view file_id,
                const FileTransferOptions& options) {
  // A background context, because the upload's own may already be cancelled, and the delete
  // request has to go out all the same.
  auto gone = relay::DeleteRelayBlob(base::Context::Background(), access.base, room_id, file_id,
                                     *access.identity, options.blocks);
  if (!gone) base::Log("team-chat files", "файл {}: blob не удалён: {}", file_id, gone.error());
}

// The upload's body as it is taken in: stops at the limit, fails once the
// upload is cancelled and counts every byte into the progress counter.
class CountingSource final : public teamchat::ByteSource {
 public:
  // Keeps references to the body and the context, so both must outlive it. `taken_` serves the
  // final size check of the upload, while the shared counter is atomic because a status call may
  // read it from another thread.
  CountingSource(teamchat::ByteSource& src, int64_t limit, const base::Context& ctx,
                 ProgressCounter counter)
      : src_(src), limit_(limit), ctx_(ctx), counter_(std::move(counter)) {
    Restart();
  }

  void Restart() {
    taken_ = 0;
    counter_->store(0);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    // A cancelled upload has to fail here: returning 0 would look like the normal end of the body.
    QUOREL_RETURN_IF_ERROR(ctx_.Err());
    const int64_t left = limit_ - taken_;
    if (left <= 0) return size_t{0};
    // With a limit of 101 and 90 bytes taken, a request for 64 is cut to 11; the next one gets 0,
    // the end of the body.
    if (static_cast<int64_t>(n) > left) n = static_cast<size_t>(left);
    QUOREL_ASSIGN_OR_RETURN(size_t got, src_.Read(buf, n));
    if (got > 0) {
      taken_ += static_cast<int64_t>(got);
      counter_->fetch_add(static_cast<int64_t>(got));
    }
    return got;
  }

  int64_t taken() const { return taken_; }
  void Interrupt() override { src_.Interrupt(); }

 private:
  teamchat::ByteSource& src_;
  const int64_t limit_;
  const base::Context& ctx_;
  ProgressCounter counter_;
  int64_t taken_ = 0;
};

class RelaySink final : public teamchat::ByteSink {
 public:
  // Adapter that lets EncryptStream write straight into the relay request.
  explicit RelaySink(relay::BlockSink& sink) : sink_(sink) {}
  Result<> Write(std::string_view bytes) override { return sink_.Write(bytes); }
  Result<> Give(std::string& bytes) override { return sink_.Give(bytes); }

 private:
  relay::BlockSink& sink_;
};

class BlobSource final : public teamchat::ByteSource {
 public:
  // Adapter for the download: ByteSource::Read has no context parameter, so the context is kept
  // here and passed to each read.
  BlobSource(const base::Context& ctx, relay::BlobBody& body) : ctx_(ctx), body_(body) {}
  Result<size_t> Read(char* buf, size_t n) override { return body_.Read(ctx_, buf, n); }

 private:
  const base::Context& ctx_;
  relay::BlobBody& body_;
};

// Ends the registry entries of a running upload: the progress first, then
// the cancel function, then the upload's context.
class RunningUpload {
 public:
  // Create it only after BeginUpload has succeeded: its destructor removes the entries by file id,
  // so a refused second upload would otherwise wipe those of the running one.
  RunningUpload(std::string file_id, base::CancelFunc cancel)
      : file_id_(std::move(file_id)), cancel_(std::move(cancel)) {}
  ~RunningUpload() {
    FileUploads().ClearProgress(file_id_);
    FileUploads().ClearUploadCancel(file_id_);
    cancel_();
  }

 private:
  std::string file_id_;
  base::CancelFunc cancel_;
};

}  // namespace

// ---- registry ----

bool UploadRegistry::BeginUpload(std::string_view file_id, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry alone, and `second` is then false: this is what keeps a
  // file to one upload at a time.
  return cancel_.try_emplace(std::string(file_id), std::move(cancel)).second;
}

bool UploadRegistry::CancelUpload(std::string_view file_id) {
  base::CancelFunc fn;
  {
    std::lock_guard lock(mu_);
    auto it = cancel_.find(file_id);
    if (it == cancel_.end()) return false;
    // Copied so that it can be called without mu_, which is not recursive and which the ending
    // upload needs for ClearUploadCancel. The entry stays until then, so a cancelled upload still
    // counts as running while it winds down.
    fn = it->second;
  }
  fn();
  return true;
}

void UploadRegistry::ClearUploadCancel(std::string_view file_id) {
  std::lock_guard lock(mu_);
  if (auto it = cancel_.find(file_id); it != cancel_.end()) cancel_.erase(it);
}

bool UploadRegistry::UploadRunning(std::string_view file_id) {
  std::lock_guard lock(mu_);
  return cancel_.find(file_id) != cancel_.end();
}

void UploadRegistry::SetProgress(std::string_view file_id, ProgressCounter counter) {
  std::lock_guard lock(mu_);
  // Replaces an earlier counter, unlike BeginUpload: a staging and the upload that reads it may
  // both set one for the same file.
  progress_.insert_or_assign(std::string(file_id), std::move(counter));
}

ProgressCounter UploadRegistry::Progress(std::string_view file_id) {
  std::lock_guard lock(mu_);
  auto it = progress_.find(file_id);
  // The shared pointer keeps the counter readable even if the entry is cleared right after this.
  return it == progress_.end() ? nullptr : it->second;
}

void UploadRegistry::ClearProgress(std::string_view file_id) {
  std::lock_guard lock(mu_);
  if (auto it = progress_.find(file_id); it != progress_.end()) progress_.erase(it);
}

UploadRegistry& FileUploads() {
  // Shared by the handlers and the bindings, and never deleted, so it can still be used by
  // destructors that run at exit.
  static UploadRegistry* registry = new UploadRegistry();
  return *registry;
}

// Picks the largest unit that divides the size exactly and never rounds: 2097152 is "2МБ", 2048 is
// "2КБ", and 1536 stays "1536Б".
std::string HumanFileSize(int64_t size) {
  if (size % (1024 * 1024) == 0) return fmt::format("{}МБ", size / (1024 * 1024));
  if (size % 1024 == 0) return fmt::format("{}КБ", size / 1024);
  return fmt::format("{}Б", size);
}

// ---- handlers ----

FileReply HandleFileInit(teamchat::Store& store, std::string_view room_id, std::string_view name,
                         std::string_view mime, int64_t size) {
  if (room_id.empty() || name.empty()) return Err(400, "room_id и name обязательны");
  // The name is measured in code points, so Cyrillic letters count once each, while the mime below
  // is measured in bytes.
  if (CodePoints(name) > static_cast<size_t>(teamproto::kMaxFileName)) {
    return Err(400, fmt::format("имя файла длиннее {} символов", teamproto::kMaxFileName));
  }
  if (mime.size() > static_cast<size_t>(teamproto::kMaxFileMIME)) {
    return Err(400, fmt::format("mime длиннее {} символов", teamproto::kMaxFileMIME));
  }
  if (size < 0 || size > teamproto::kMaxFileSize) {
    return Err(413, "файл больше " + HumanFileSize(teamproto::kMaxFileSize));
  }
  auto room = store.Room(room_id);
  if (!room) return Err(404, "комната не найдена");
  if (room->relay_url.empty()) {
    // Said in the log too: the page's refusal is the only other trace.
    base::Log("team-chat files",
              "файл для комнаты {} не принят: у комнаты нет relay, а прямой путь в локальной "
              "сети файлов не несёт",
              room_id);
    return Err(400, "у комнаты нет relay — файлы недоступны");
  }
  // Nothing is stored until both the key and the id exist. The key stays in the upload record and
  // is not part of the reply.
  auto key = teamchat::NewFileKey();
  if (!key) return Err(500, key.error().What());
  auto file_id = teamchat::NewID();
  if (!file_id) return Err(500, file_id.error().What());
  if (auto added = store.AddFileUpload(*file_id, room_id, name, mime, size, *key); !added) {
    return Err(500, added.error().What());
  }
  return Reply(200, json{{"file_id", *file_id}, {"block_size", teamproto::kFileBlockSize}});
}

FileReply HandleFileUpload(const base::Context& ctx, teamchat::Store& store,
                           std::string_view file_id, std::string_view room_id,
                           teamchat::ByteSource& body, const FileTransferOptions& options,
                           const std::function<Result<>()>& rewind, ProgressCounter shown) {
  if (file_id.empty() || room_id.empty()) {
    return Err(400, "file_id (в пути) и room_id обязательны");
  }
  auto up = store.GetFileUpload(file_id);
  if (!up) {
    if (up.error().Is(base::kNotFound)) return Err(404, "upload не найден (сначала init)");
    return Err(500, up.error().What());
  }
  if (up->room_id != room_id) return Err(400, "room_id не совпадает с init");
  if (up->state != teamchat::kUploadUploading) return Err(409, "upload уже завершён или отменён");
  auto access = Access(ctx, store, room_id, options);
  if (auto* refused = std::get_if<FileReply>(&access)) return *refused;
  const RelayAccess& relay_access = std::get<RelayAccess>(access);

  auto [uctx, cancel] = base::WithCancel(ctx);
  if (!FileUploads().BeginUpload(file_id, cancel)) {
    cancel();
    return Err(409, "upload этого файла уже идёт");
  }
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  // With `shown`, status calls see the caller's counter, while `counter` goes on counting what is
  // read for the relay.
  FileUploads().SetProgress(file_id, shown ? shown : counter);
  RunningUpload running{std::string(file_id), cancel};
  // The one-upload rule holds from here; an upload that finished just before
  // it was registered has moved the record on.
  if (auto now = store.GetFileUpload(file_id); !now || now->state != teamchat::kUploadUploading) {
    return Err(409, "upload уже завершён или отменён");
  }

  // One byte above the declared size is let through so that a longer body can be noticed: with
  // size 100 the source stops at 101, and taken() > 100 gives 413 below. A limit of exactly 100
  // would cut the file silently.
  CountingSource counting(body, up->size + 1, uctx, counter);
  // The plain file's SHA-256, hashed on a thread of its own while the next
  // block is read and sealed.
  std::optional<teamchat::BlockDigest> digest;
  int64_t blocks = 0;
  int runs = 0;
  relay::BlockWriter writer = [&](relay::BlockSink& sink) -> Result<> {
    // A redirected upload sends the body again from its start.
    if (runs++ > 0) {
      if (!rewind) return base::Fail("тело файла нельзя отправить повторно");
      QUOREL_RETURN_IF_ERROR(rewind());
      counting.Restart();
    }
    // Replaces the digest of an earlier run, so the hash covers just the body that was sent last.
    digest.emplace();
    RelaySink out(sink);
    // A body still being fed stops waiting once the relay has answered.
    std::stop_callback ended(sink.Ended(), [&counting] { counting.Interrupt(); });
    // `ended` is destroyed when the writer returns and waits for a callback already under way, so
    // Interrupt is not called on `counting` after that.
    QUOREL_ASSIGN_OR_RETURN(blocks, teamchat::EncryptStream(up->key, counting, out, *digest));
    return base::Ok();
  };
  auto status = relay::UploadRelayBlob(uctx, relay_access.base, room_id, file_id, writer,
                                       *relay_access.identity, options.blocks);
  if (!status) {
    DeleteBlob(relay_access, room_id, file_id, options);
    // The context is checked as well as the error code, since a cancel can surface as some other
    // failure of the request or the body.
    if (uctx.Done() || status.error().Is(base::kCancelled) ||
        status.error().Is(base::kDeadlineExceeded)) {
      return Err(kStatusCancelled, "upload отменён");
    }
    return Err(400, "upload прерван: " + status.error().What());
  }
  if (*status >= 400) {
    DeleteBlob(relay_access, room_id, file_id, options);
    if (*status == 409) return Err(409, "blob уже существует");
    if (*status == 413) return Err(413, "blob превысил лимит");
    return Err(502, fmt::format("relay upload: HTTP {}", *status));
  }
  if (counting.taken() > up->size) {
    DeleteBlob(relay_access, room_id, file_id, options);
    return Err(413, "размер файла больше заявленного");
  }
  // The relay has accepted the blob by now, but a body that ended early looks complete to it: 90
  // bytes of a declared 100 are found only by this count.
  if (counting.taken() < up->size) {
    DeleteBlob(relay_access, room_id, file_id, options);
    return Err(422, fmt::format("файл обрезан: ожидалось {} байт, получено {}", up->size,
                                counting.taken()));
  }
  // Reached with no digest only for a file of size 0, since any other would have failed the count
  // above; the result is the hash of empty input.
  if (!digest) digest.emplace();  // a relay that never asked for the body
  auto sha256 = digest->Finish();
  if (!sha256) {
    DeleteBlob(relay_access, room_id, file_id, options);
    return Err(500, sha256.error().What());
  }
  auto event = teamchat::NewFileEvent(room_id, file_id, up->name, up->mime, up->size, blocks, 0,
                                      up->key, *sha256);
  if (!event) {
    DeleteBlob(relay_access, room_id, file_id, options);
    return Err(500, event.error().What());
  }
  // The event goes into the outbox before the state changes: if queuing fails, the record is still
  // in the uploading state and the file can be sent again.
  if (auto queued = store.AddOutbox(room_id, *event); !queued) {
    DeleteBlob(relay_access, room_id, file_id, options);
    return Err(500, queued.error().What());
  }
  // The blob is kept if this fails, because the queued event already refers to it.
  if (auto set = store.SetFileUploadState(file_id, teamchat::kUploadQueued); !set) {
    return Err(500, set.error().What());
  }
  SignalsOf(options).Wake();
  SignalsOf(options).Publish(room_id, teamchat::kHubMessage);
  return Reply(200, json{{"file_id", std::string(file_id)}, {"status", "queued"}});
}

FileReply HandleFileStatus(teamchat::Store& store, std::string_view file_id,
                           std::string_view room_id) {
  if (file_id.empty() || room_id.empty()) return Err(400, "file_id и room_id обязательны");
  auto up = store.GetFileUpload(file_id);
  if (!up) {
    if (up.error().Is(base::kNotFound)) return Err(404, "upload не найден");
    return Err(500, up.error().What());
  }
  if (up->room_id != room_id) return Err(400, "room_id не совпадает");
  // The counter exists while an upload is staged or running. Afterwards `uploaded_bytes` is 0
  // again, so the end of an upload has to be read from `state`.
  ProgressCounter counter = FileUploads().Progress(file_id);
  return Reply(200, json{{"state", up->state},
                         {"uploaded_bytes", counter ? counter->load() : 0},
                         {"total_bytes", up->size}});
}

FileReply HandleFileCancel(teamchat::Store& store, std::string_view file_id,
                           const FileTransferOptions& options) {
  auto up = store.GetFileUpload(file_id);
  if (!up) {
    if (up.error().Is(base::kNotFound)) return Err(404, "upload не найден");
    return Err(500, up.error().What());
  }
  // The result is ignored, as having no running upload is normal here. A running one is told to
  // stop before its blob and record are removed.
  FileUploads().CancelUpload(file_id);
  auto access = Access(base::Context::Background(), store, up->room_id, options);
  // If the room or its relay is out of reach, the blob is left alone, but the local record is
  // still deleted and the answer is still ok.
  if (auto* relay_access = std::get_if<RelayAccess>(&access)) {
    DeleteBlob(*relay_access, up->room_id, file_id, options);
  }
  if (auto gone = store.DeleteFileUpload(file_id); !gone) {
    base::Log("team-chat files", "upload {} не удалён: {}", file_id, gone.error());
  }
  // The value is the string "true", while TeamChatFileDrop answers with a boolean.
  return Reply(200, json{{"ok", "true"}});
}

FileDownload HandleFileDownload(const base::Context& ctx, teamchat::Store& store,
                                std::string_view file_id, std::string_view room_id,
                                const FileTransferOptions& options) {
  FileDownload out;
  if (file_id.empty() || room_id.empty()) {
    out.reply = Err(400, "file_id и room_id обязательны");
    return out;
  }
  auto event = store.EventByFileID(room_id, file_id);
  if (!event) {
    out.reply = event.error().Is(base::kNotFound) ? Err(404, "файл не найден")
                                                  : Err(500, event.error().What());
    return out;
  }
  auto body = teamchat::ParseFileBody(event->body);
  if (!body) {
    out.reply = Err(422, "нет ключа для файла");
    return out;
  }
  auto access = Access(ctx, store, room_id, options);
  if (auto* refused = std::get_if<FileReply>(&access)) {
    out.reply = *refused;
    return out;
  }
  const RelayAccess& relay_access = std::get<RelayAccess>(access);
  auto blob = relay::DownloadRelayBlob(ctx, relay_access.base, room_id, file_id,
                                       *relay_access.identity, options.blocks);
  if (!blob) {
    base::Log("team-chat files", "файл {}: {}", file_id, blob.error());
    out.reply = Err(502, "файл недоступен на relay");
    return out;
  }
  // The digest is compared as written: only lower-case hex can match.
  if (!LowerHex64(body->sha256)) {
    out.reply = Err(502, "файл повреждён");
    return out;
  }
  BlobSource source(ctx, **blob);
  // The key, size, block count and hash all come from the event, not from the relay, so what the
  // relay sends is checked against what the sender announced.
  auto file = teamchat::OpenVerifiedFile(body->key, event->file_size, event->file_chunks,
                                         body->sha256, source);
  if (!file) {
    // The cause goes to the log; the caller gets one fixed text whatever went wrong in the check.
    base::Log("team-chat files", "файл {}: {}", file_id, file.error());
    out.reply = Err(502, "файл повреждён");
    return out;
  }
  // Set on success alone: each refusal above returns with no file and the reason in `reply`.
  out.file = std::move(*file);
  out.size = event->file_size;
  out.mime = teamchat::CleanFileMIME(event->file_mime);
  out.reply = Reply(200, json::object());
  return out;
}

}  // namespace quorel::teamsync
