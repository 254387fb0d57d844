#include "internal/teamsync/file_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "internal/base/base64.h"
#include "internal/base/errno_error.h"
#include "internal/base/log.h"
#include "internal/relay/address_guard.h"
#include "internal/teamchat/block_digest.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/store.h"
#include "internal/teamproto/file_limits.h"
#include "internal/teamsync/staged_upload.h"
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
  auto gone = relay::DeleteRelayBlob(base::Context::Background(), access.base, room_id, file_id,
                                     *access.identity, options.blocks);
  if (!gone) base::Log("team-chat files", "файл {}: blob не удалён: {}", file_id, gone.error());
}

// The upload's body as it is taken in: stops at the limit, fails once the
// upload is cancelled and counts every byte into the progress counter.
class CountingSource final : public teamchat::ByteSource {
 public:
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
    QUOREL_RETURN_IF_ERROR(ctx_.Err());
    const int64_t left = limit_ - taken_;
    if (left <= 0) return size_t{0};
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
  explicit RelaySink(relay::BlockSink& sink) : sink_(sink) {}
  Result<> Write(std::string_view bytes) override { return sink_.Write(bytes); }
  Result<> Give(std::string& bytes) override { return sink_.Give(bytes); }

 private:
  relay::BlockSink& sink_;
};

class BlobSource final : public teamchat::ByteSource {
 public:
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

std::string FileReply::error() const {
  auto it = body.find("error");
  if (it != body.end() && it->is_string()) return it->get<std::string>();
  return "";
}

// ---- registry ----

bool UploadRegistry::BeginUpload(std::string_view file_id, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  return cancel_.try_emplace(std::string(file_id), std::move(cancel)).second;
}

bool UploadRegistry::CancelUpload(std::string_view file_id) {
  base::CancelFunc fn;
  {
    std::lock_guard lock(mu_);
    auto it = cancel_.find(file_id);
    if (it == cancel_.end()) return false;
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
  progress_.insert_or_assign(std::string(file_id), std::move(counter));
}

ProgressCounter UploadRegistry::Progress(std::string_view file_id) {
  std::lock_guard lock(mu_);
  auto it = progress_.find(file_id);
  return it == progress_.end() ? nullptr : it->second;
}

void UploadRegistry::ClearProgress(std::string_view file_id) {
  std::lock_guard lock(mu_);
  if (auto it = progress_.find(file_id); it != progress_.end()) progress_.erase(it);
}

UploadRegistry& FileUploads() {
  static UploadRegistry* registry = new UploadRegistry();
  return *registry;
}

std::string HumanFileSize(int64_t size) {
  if (size % (1024 * 1024) == 0) return fmt::format("{}МБ", size / (1024 * 1024));
  if (size % 1024 == 0) return fmt::format("{}КБ", size / 1024);
  return fmt::format("{}Б", size);
}

// ---- handlers ----

FileReply HandleFileInit(teamchat::Store& store, std::string_view room_id, std::string_view name,
                         std::string_view mime, int64_t size) {
  if (room_id.empty() || name.empty()) return Err(400, "room_id и name обязательны");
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
  if (room->relay_url.empty()) return Err(400, "у комнаты нет relay — файлы недоступны");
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
  FileUploads().SetProgress(file_id, shown ? shown : counter);
  RunningUpload running{std::string(file_id), cancel};
  // The one-upload rule holds from here; an upload that finished just before
  // it was registered has moved the record on.
  if (auto now = store.GetFileUpload(file_id); !now || now->state != teamchat::kUploadUploading) {
    return Err(409, "upload уже завершён или отменён");
  }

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
    digest.emplace();
    RelaySink out(sink);
    // A body still being fed stops waiting once the relay has answered.
    std::stop_callback ended(sink.Ended(), [&counting] { counting.Interrupt(); });
    QUOREL_ASSIGN_OR_RETURN(blocks, teamchat::EncryptStream(up->key, counting, out, *digest));
    return base::Ok();
  };
  auto status = relay::UploadRelayBlob(uctx, relay_access.base, room_id, file_id, writer,
                                       *relay_access.identity, options.blocks);
  if (!status) {
    DeleteBlob(relay_access, room_id, file_id, options);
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
  if (counting.taken() < up->size) {
    DeleteBlob(relay_access, room_id, file_id, options);
    return Err(422, fmt::format("файл обрезан: ожидалось {} байт, получено {}", up->size,
                                counting.taken()));
  }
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
  if (auto queued = store.AddOutbox(room_id, *event); !queued) {
    DeleteBlob(relay_access, room_id, file_id, options);
    return Err(500, queued.error().What());
  }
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
  FileUploads().CancelUpload(file_id);
  auto access = Access(base::Context::Background(), store, up->room_id, options);
  if (auto* relay_access = std::get_if<RelayAccess>(&access)) {
    DeleteBlob(*relay_access, up->room_id, file_id, options);
  }
  if (auto gone = store.DeleteFileUpload(file_id); !gone) {
    base::Log("team-chat files", "upload {} не удалён: {}", file_id, gone.error());
  }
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
  auto file = teamchat::OpenVerifiedFile(body->key, event->file_size, event->file_chunks,
                                         body->sha256, source);
  if (!file) {
    base::Log("team-chat files", "файл {}: {}", file_id, file.error());
    out.reply = Err(502, "файл повреждён");
    return out;
  }
  out.file = std::move(*file);
  out.size = event->file_size;
  out.mime = teamchat::CleanFileMIME(event->file_mime);
  out.reply = Reply(200, json::object());
  return out;
}

// ---- bindings ----

namespace {

// Closing the last descriptor of a large unnamed file frees its pages,
// which takes milliseconds: `owned` (a prepared download, or a staging whose
// upload has ended) is let go on a thread of its own, so that the call that
// drops it returns at once. The file has no name, so nothing of it is left to
// see meanwhile, and the thread holds nothing but `owned`.
template <typename T>
void CloseAside(T owned) {
  try {
    std::thread([owned = std::move(owned)] {}).detach();
  } catch (const std::system_error&) {
    // No thread to spare: `owned` is closed here instead.
  }
}

constexpr std::string_view kNotActive = "командный чат не активен";

base::Error BindError(int status, std::string text) {
  return base::Error(std::move(text)).SetPayload(FileErrorStatus{status});
}

Result<json> Convert(const FileReply& reply) {
  if (reply.status < 400) return reply.body.is_object() ? reply.body : json::object();
  std::string text = reply.error();
  if (text.empty()) text = fmt::format("HTTP {}", reply.status);
  return std::unexpected(BindError(reply.status, std::move(text)));
}

}  // namespace

struct FileBindings::Prepared {
  base::UniqueFd file;
  int64_t size = 0;
  std::string mime;
  base::SteadyTime created;
};

FileBindings::FileBindings() : FileBindings(Options{}) {}
FileBindings::FileBindings(Options options) : options_(std::move(options)) {}

FileBindings::~FileBindings() {
  std::lock_guard lock(staging_mu_);
  for (auto& [id, staged] : staging_) FileUploads().ClearProgress(id);
  staging_.clear();
}

base::SteadyTime FileBindings::Now() {
  return options_.clock != nullptr ? options_.clock->Steady() : std::chrono::steady_clock::now();
}

void FileBindings::SweepStagingLocked(Gone& gone) {
  const base::SteadyTime now = Now();
  for (auto it = staging_.begin(); it != staging_.end();) {
    if (now - it->second->created() >= kFileChunkTTL) {
      FileUploads().ClearProgress(it->first);
      gone.push_back(std::move(it->second));
      it = staging_.erase(it);
    } else {
      ++it;
    }
  }
}

void FileBindings::DropStaging(std::string_view file_id) {
  std::unique_ptr<StagedUpload> gone;  // stopped outside the lock
  std::lock_guard lock(staging_mu_);
  if (auto it = staging_.find(file_id); it != staging_.end()) {
    gone = std::move(it->second);
    staging_.erase(it);
  }
  FileUploads().ClearProgress(file_id);
}

Result<json> FileBindings::Init(teamchat::Store* store, std::string_view room_id,
                                std::string_view name, std::string_view mime, int64_t size) {
  if (store == nullptr) return base::Fail("{}", kNotActive);
  {
    Gone gone;
    std::lock_guard lock(staging_mu_);
    SweepStagingLocked(gone);
  }
  return Convert(HandleFileInit(*store, room_id, name, mime, size));
}

Result<json> FileBindings::Chunk(teamchat::Store* store, std::string_view room_id,
                                 std::string_view file_id, std::string_view data_base64) {
  return StageChunk(store, room_id, file_id, &data_base64, {});
}

Result<json> FileBindings::ChunkBytes(teamchat::Store* store, std::string_view room_id,
                                      std::string_view file_id, std::string_view bytes) {
  return StageChunk(store, room_id, file_id, nullptr, bytes);
}

Result<json> FileBindings::StageChunk(teamchat::Store* store, std::string_view room_id,
                                      std::string_view file_id, const std::string_view* base64,
                                      std::string_view bytes) {
  if (store == nullptr) return base::Fail("{}", kNotActive);
  auto up = store->GetFileUpload(file_id);
  if (!up) return std::unexpected(BindError(404, "upload не найден (сначала init)"));
  if (up->room_id != room_id) return std::unexpected(BindError(400, "room_id не совпадает с init"));
  if (up->state != teamchat::kUploadUploading) {
    return std::unexpected(BindError(409, "upload уже завершён или отменён"));
  }
  std::optional<std::string> decoded;
  if (base64 != nullptr) {
    auto text = base::DecodeBase64(*base64);
    if (!text) {
      return std::unexpected(BindError(400, "кусок файла не разобран: ожидался base64"));
    }
    decoded = std::move(*text);
  }
  const std::string_view chunk = decoded ? std::string_view(*decoded) : bytes;
  if (static_cast<int64_t>(chunk.size()) > kFileChunkLimit) {
    return std::unexpected(
        BindError(413, fmt::format("кусок больше {} МБ", kFileChunkLimit / (1024 * 1024))));
  }
  Gone gone;  // stopped once the lock is released
  std::lock_guard lock(staging_mu_);
  SweepStagingLocked(gone);
  auto it = staging_.find(file_id);
  if (it == staging_.end()) {
    // Our own staging's upload is the one allowed to run.
    if (FileUploads().UploadRunning(file_id)) {
      return std::unexpected(BindError(409, "upload этого файла уже идёт"));
    }
    QUOREL_ASSIGN_OR_RETURN(auto staged, StagedUpload::Start(*store, file_id, room_id,
                                                             options_.transfer, Now()));
    FileUploads().SetProgress(file_id, staged->progress());
    it = staging_.emplace(std::string(file_id), std::move(staged)).first;
  } else if (std::optional<FileReply> failed = it->second->Failed()) {
    // The relay upload ended early: the page learns why and stops sending.
    gone.push_back(std::move(it->second));
    staging_.erase(it);
    FileUploads().ClearProgress(file_id);
    return Convert(*failed);
  }
  StagedUpload& staged = *it->second;
  if (staged.written() + static_cast<int64_t>(chunk.size()) > up->size) {
    return std::unexpected(
        BindError(413, fmt::format("передано больше заявленного размера ({} байт)", up->size)));
  }
  QUOREL_RETURN_IF_ERROR(staged.Append(chunk));
  return json{{"received", staged.written()}, {"total", up->size}};
}

Result<json> FileBindings::Finish(teamchat::Store* store, std::string_view room_id,
                                  std::string_view file_id) {
  if (store == nullptr) return base::Fail("{}", kNotActive);
  auto up = store->GetFileUpload(file_id);
  if (!up) return std::unexpected(BindError(404, "upload не найден (сначала init)"));
  if (up->room_id != room_id) return std::unexpected(BindError(400, "room_id не совпадает с init"));
  std::unique_ptr<StagedUpload> staged;
  {
    std::lock_guard lock(staging_mu_);
    if (auto it = staging_.find(file_id); it != staging_.end()) {
      staged = std::move(it->second);
      staging_.erase(it);
    }
  }
  if (!staged) {
    FileUploads().ClearProgress(file_id);
    return std::unexpected(BindError(400, "тело файла не передано"));
  }
  if (staged->written() != up->size) {
    const int64_t written = staged->written();
    staged.reset();  // its relay upload stops and leaves no blob
    FileUploads().ClearProgress(file_id);
    return std::unexpected(BindError(
        400, fmt::format("передано {} из {} байт — отправка прервана", written, up->size)));
  }
  std::optional<FileReply> sent = staged->Seal();
  FileUploads().ClearProgress(file_id);  // a chunk may have shown it again
  // The relay upload gave up waiting for pieces: the staged file from its start.
  if (!sent) sent = staged->Send(*store, file_id, room_id, options_.transfer);
  CloseAside(std::move(staged));  // its upload is over
  return Convert(*sent);
}

Result<json> FileBindings::Status(teamchat::Store* store, std::string_view room_id,
                                  std::string_view file_id) {
  if (store == nullptr) return base::Fail("{}", kNotActive);
  return Convert(HandleFileStatus(*store, file_id, room_id));
}

Result<json> FileBindings::Cancel(teamchat::Store* store, std::string_view /*room_id*/,
                                  std::string_view file_id) {
  if (store == nullptr) return base::Fail("{}", kNotActive);
  DropStaging(file_id);
  return Convert(HandleFileCancel(*store, file_id, options_.transfer));
}

Result<json> FileBindings::DownloadPrep(teamchat::Store* store, std::string_view room_id,
                                        std::string_view file_id) {
  if (store == nullptr) return base::Fail("{}", kNotActive);
  FileDownload got =
      HandleFileDownload(base::Context::Background(), *store, file_id, room_id, options_.transfer);
  if (!got.reply.ok()) return Convert(got.reply);
  QUOREL_ASSIGN_OR_RETURN(std::string token, teamchat::NewID());
  auto prepared = std::make_shared<Prepared>();
  prepared->file = std::move(got.file);
  prepared->size = got.size;
  prepared->mime = got.mime;
  prepared->created = Now();
  {
    std::lock_guard lock(downloads_mu_);
    for (auto it = downloads_.begin(); it != downloads_.end();) {
      if (prepared->created - it->second->created >= kFileChunkTTL) {
        it = downloads_.erase(it);
      } else {
        ++it;
      }
    }
    downloads_.emplace(token, prepared);
  }
  return json{{"token", token}, {"size", prepared->size}, {"mime", prepared->mime}};
}

Result<FileBindings::Piece> FileBindings::ReadPiece(std::string_view token, int64_t offset,
                                                    int64_t length) {
  std::shared_ptr<Prepared> prepared;
  {
    std::lock_guard lock(downloads_mu_);
    if (auto it = downloads_.find(token); it != downloads_.end()) prepared = it->second;
  }
  if (!prepared) return base::Fail("скачивание не подготовлено или уже закрыто");
  if (offset < 0 || length < 1 || length > kFileReadLimit) {
    return base::Fail("неверный запрос куска: offset={} length={}", offset, length);
  }
  Piece piece;
  // Never more than the file holds from the offset on, so that a short
  // piece does not get a buffer of the whole length.
  const int64_t left = std::max<int64_t>(prepared->size - offset, 0);
  piece.bytes.resize(static_cast<size_t>(std::min(length, left)));
  size_t got = 0;
  while (got < piece.bytes.size()) {
    ssize_t n = ::pread(prepared->file.get(), piece.bytes.data() + got, piece.bytes.size() - got,
                        offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError(errno, "teamchat: чтение файла"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  piece.bytes.resize(got);
  piece.read = offset + static_cast<int64_t>(got);
  piece.eof = piece.read >= prepared->size;
  return piece;
}

Result<json> FileBindings::Read(std::string_view token, int64_t offset, int64_t length) {
  QUOREL_ASSIGN_OR_RETURN(Piece piece, ReadPiece(token, offset, length));
  // The piece is moved in: a list initializer would copy its MiB of text.
  json out = json::object();
  out["data"] = base::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(piece.bytes.data()), piece.bytes.size()));
  out["read"] = piece.read;
  out["eof"] = piece.eof;
  return out;
}

Result<json> FileBindings::ReadBytes(std::string_view token, int64_t offset, int64_t length) {
  QUOREL_ASSIGN_OR_RETURN(Piece piece, ReadPiece(token, offset, length));
  json out = json::object();
  out["data"] = json::binary(std::move(piece.bytes));
  out["read"] = piece.read;
  out["eof"] = piece.eof;
  return out;
}

void FileBindings::Drop(std::string_view token) {
  std::shared_ptr<Prepared> gone;
  {
    std::lock_guard lock(downloads_mu_);
    if (auto it = downloads_.find(token); it != downloads_.end()) {
      gone = std::move(it->second);
      downloads_.erase(it);
    }
  }
  if (gone) CloseAside(std::move(gone));
}

size_t FileBindings::StagedCount() {
  std::lock_guard lock(staging_mu_);
  return staging_.size();
}

size_t FileBindings::PreparedCount() {
  std::lock_guard lock(downloads_mu_);
  return downloads_.size();
}

FileBindings& DefaultFileBindings() {
  static FileBindings* bindings = new FileBindings();
  return *bindings;
}

}  // namespace quorel::teamsync

namespace quorel::teamsync {
namespace {

constexpr std::string_view kFileOps[] = {
    "TeamChatFileInit",      "TeamChatFileChunk",        "TeamChatFileFinish", "TeamChatFileStatus",
    "TeamChatFileCancel",    "TeamChatFileDownloadPrep", "TeamChatFileRead",   "TeamChatFileDrop",
    "TeamChatFileReadBytes", "TeamChatFileChunkBytes",
};

Result<std::string> Text(const json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || args[name].is_null()) return std::string();
  if (!args[name].is_string()) return base::Fail("{}: ожидалась строка", name);
  return args[name].get<std::string>();
}

// A binary member as a view into `args`.
Result<std::string_view> BytesView(const json& args, const char* name) {
  if (!args.is_object()) return std::string_view();
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::string_view();
  if (!it->is_binary()) return base::Fail("{}: ожидались байты", name);
  const json::binary_t& bytes = it->get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The same as a view into `args` (a chunk of the page's upload is not copied).
Result<std::string_view> TextView(const json& args, const char* name) {
  if (!args.is_object()) return std::string_view();
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::string_view();
  if (!it->is_string()) return base::Fail("{}: ожидалась строка", name);
  return std::string_view(it->get_ref<const std::string&>());
}

Result<int64_t> Int(const json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || args[name].is_null()) return int64_t{0};
  const json& v = args[name];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.2e18 && d < 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return base::Fail("{}: ожидалось целое число", name);
}

}  // namespace

bool IsFileBinding(std::string_view op) {
  return std::find(std::begin(kFileOps), std::end(kFileOps), op) != std::end(kFileOps);
}

Result<json> CallFileBinding(FileBindings& files, teamchat::Store* store, std::string_view op,
                             const json& args) {
  if (!IsFileBinding(op)) return base::Fail(base::kNotFound, "неизвестная операция {}", op);
  if (op == "TeamChatFileRead" || op == "TeamChatFileReadBytes") {
    QUOREL_ASSIGN_OR_RETURN(std::string token, Text(args, "token"));
    QUOREL_ASSIGN_OR_RETURN(int64_t offset, Int(args, "offset"));
    QUOREL_ASSIGN_OR_RETURN(int64_t length, Int(args, "length"));
    if (op == "TeamChatFileRead") return files.Read(token, offset, length);
    return files.ReadBytes(token, offset, length);
  }
  if (op == "TeamChatFileDrop") {
    QUOREL_ASSIGN_OR_RETURN(std::string token, Text(args, "token"));
    files.Drop(token);
    return json{{"ok", true}};
  }
  if (store == nullptr) return base::Fail("team-chat plugin not active");
  QUOREL_ASSIGN_OR_RETURN(std::string room_id, Text(args, "room_id"));
  if (op == "TeamChatFileInit") {
    QUOREL_ASSIGN_OR_RETURN(std::string name, Text(args, "name"));
    QUOREL_ASSIGN_OR_RETURN(std::string mime, Text(args, "mime"));
    QUOREL_ASSIGN_OR_RETURN(int64_t size, Int(args, "size"));
    if (mime.empty()) mime = "application/octet-stream";
    return files.Init(store, room_id, name, mime, size);
  }
  QUOREL_ASSIGN_OR_RETURN(std::string file_id, Text(args, "file_id"));
  if (op == "TeamChatFileChunk") {
    QUOREL_ASSIGN_OR_RETURN(std::string_view data, TextView(args, "data"));
    return files.Chunk(store, room_id, file_id, data);
  }
  if (op == "TeamChatFileChunkBytes") {
    QUOREL_ASSIGN_OR_RETURN(std::string_view data, BytesView(args, "data"));
    return files.ChunkBytes(store, room_id, file_id, data);
  }
  if (op == "TeamChatFileFinish") return files.Finish(store, room_id, file_id);
  if (op == "TeamChatFileStatus") return files.Status(store, room_id, file_id);
  if (op == "TeamChatFileCancel") return files.Cancel(store, room_id, file_id);
  return files.DownloadPrep(store, room_id, file_id);
}

}  // namespace quorel::teamsync
