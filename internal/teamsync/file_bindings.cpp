// The page's bound operations on team-chat files: staged uploads, prepared
// downloads read back in pieces, and the operations by name.

#include "internal/teamsync/file_bindings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/errno_error.h"
#include "internal/teamchat/store.h"
#include "internal/teamsync/file_transfer.h"
#include "internal/teamsync/staged_upload.h"

namespace quorel::teamsync {

using base::Result;
using nlohmann::json;

namespace {

// Closing the last descriptor of a large unnamed file frees its pages,
// which takes milliseconds: `owned` (a prepared download, or a staging whose
// upload has ended) is let go on a thread of its own, so that the call that
// drops it returns at once. The file has no name, so nothing of it is left to
// see meanwhile, and the thread holds nothing but `owned`.
template <typename T>
void CloseAside(T owned) {
  // The lambda's only work is to be destroyed when the thread ends, which closes `owned`. A failed
  // start is reported by std::system_error, and the unwinding destroys the lambda with `owned`
  // inside it.
  try {
    std::thread([owned = std::move(owned)] {}).detach();
  } catch (const std::system_error&) {
    // No thread to spare: `owned` is closed here instead.
  }
}

constexpr std::string_view kNotActive = "командный чат не активен";

// The payload lets a caller tell a 404 from a 409 without reading the text.
base::Error BindError(int status, std::string text) {
  return base::Error(std::move(text)).SetPayload(FileErrorStatus{status});
}

// Below 400 the body is passed on, or {} when it is not an object. From 400 on the reply becomes
// an error: 404 with {"error": "x"} gives the text "x" and payload 404, and 502 without `error`
// gives "HTTP 502".
Result<json> Convert(const FileReply& reply) {
  if (reply.status < 400) return reply.body.is_object() ? reply.body : json::object();
  std::string text = reply.error();
  if (text.empty()) text = fmt::format("HTTP {}", reply.status);
  return std::unexpected(BindError(reply.status, std::move(text)));
}

}  // namespace

// One fetched file. DownloadPrep fills it in before it enters downloads_, and nothing changes it
// afterwards, so ReadPiece uses its fields without a lock. It is shared: a Drop or an age sweep
// during a read takes away the map's reference, and the descriptor closes with the last one.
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
  // The registry is process-wide and outlives this object, so its counters have to be removed by
  // hand.
  for (auto& [id, staged] : staging_) FileUploads().ClearProgress(id);
  staging_.clear();
}

base::SteadyTime FileBindings::Now() {
  return options_.clock != nullptr ? options_.clock->Steady() : std::chrono::steady_clock::now();
}

// The caller holds staging_mu_ and must declare `gone` before its lock: locals are destroyed in
// reverse order, so the uploads end after the mutex is released.
void FileBindings::SweepStagingLocked(Gone& gone) {
  const base::SteadyTime now = Now();
  for (auto it = staging_.begin(); it != staging_.end();) {
    // The age counts from created(), and the limit itself is included: an entry from 10:00 goes at
    // 10:30 sharp.
    if (now - it->second->created() >= kFileChunkTTL) {
      FileUploads().ClearProgress(it->first);
      // Moved out before the erase, which would otherwise destroy the upload under the lock.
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
    // The inner block releases the lock and ends the swept uploads before the handler runs.
    // Besides Init only StageChunk sweeps, so an abandoned staging stays until the next call of
    // either.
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

// The record checks and the decoding come before staging_mu_, so a bad request does not hold up
// other uploads. From the sweep to the append the lock is held, which keeps `it` and `staged`
// valid. A chunk carries no offset and is appended in the order of arrival, so the page must send
// the chunks of a file one after another.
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
  // Owns the bytes that `chunk` views, so it must live until the append; it stays empty for the
  // unencoded form.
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
    // A failed start returns here with nothing in staging_, so a later chunk can try again.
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
  // The sum is checked before anything is written: with size 10 and 8 bytes staged, 2 more pass
  // and 3 are refused.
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
  // Taken out of the map under the lock and then owned by this call alone, so that waiting in Seal
  // does not block chunks of other files. A second Finish finds no staging and gets 400.
  std::unique_ptr<StagedUpload> staged;
  {
    std::lock_guard lock(staging_mu_);
    if (auto it = staging_.find(file_id); it != staging_.end()) {
      staged = std::move(it->second);
      staging_.erase(it);
    }
  }
  // Only a chunk creates a staging, so even a file of size 0 needs one, empty chunk before Finish.
  if (!staged) {
    FileUploads().ClearProgress(file_id);
    return std::unexpected(BindError(400, "тело файла не передано"));
  }
  // StageChunk refuses anything beyond the declared size, so a difference here means missing
  // bytes: 7 of 10 give 400.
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

// The room goes unused because HandleFileCancel takes it from the stored record. The staging is
// let go first; the handler then turns to the blob and the record.
Result<json> FileBindings::Cancel(teamchat::Store* store, std::string_view /*room_id*/,
                                  std::string_view file_id) {
  if (store == nullptr) return base::Fail("{}", kNotActive);
  DropStaging(file_id);
  return Convert(HandleFileCancel(*store, file_id, options_.transfer));
}

// The whole download runs inside this call, with no lock held and under a background context, so
// the caller cannot cancel it. downloads_ is locked just for the sweep of old entries and the
// insert.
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
  // Checked before a buffer is allocated. A `length` the page left out arrives as 0 and is refused
  // here.
  if (offset < 0 || length < 1 || length > kFileReadLimit) {
    return base::Fail("неверный запрос куска: offset={} length={}", offset, length);
  }
  Piece piece;
  // Never more than the file holds from the offset on, so that a short
  // piece does not get a buffer of the whole length.
  const int64_t left = std::max<int64_t>(prepared->size - offset, 0);
  // With a file of 10 bytes, offset 8 and length 4, `left` is 2 and so is the buffer. From offset
  // 12 `left` is 0, nothing is read and the answer is eof.
  piece.bytes.resize(static_cast<size_t>(std::min(length, left)));
  size_t got = 0;
  // pread may return less than asked, hence the loop. It takes its position as an argument, so
  // concurrent reads of one token do not disturb each other.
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
  // Judged by the recorded size: offset 8 plus 2 bytes makes 10 of 10, so the page needs no extra
  // empty read to see the end.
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
  // A binary value has no plain JSON text form, so the caller has to take this object as it is,
  // not dumped.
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
  // Done after the lock is released. A read still under way holds its own reference, and the file
  // then closes when that read ends.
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
  // Built on first use and never deleted, so no destructor stops its uploads while the process
  // exits.
  static FileBindings* bindings = new FileBindings();
  return *bindings;
}

namespace {

// Each name needs its branch in CallFileBinding except TeamChatFileDownloadPrep, which is the
// fall-through at the end: a name added here without a branch would prepare a download.
constexpr std::string_view kFileOps[] = {
    "TeamChatFileInit",      "TeamChatFileChunk",        "TeamChatFileFinish", "TeamChatFileStatus",
    "TeamChatFileCancel",    "TeamChatFileDownloadPrep", "TeamChatFileRead",   "TeamChatFileDrop",
    "TeamChatFileReadBytes", "TeamChatFileChunkBytes",
};

// A missing or null member gives "", which leaves the checks for required fields to the handlers.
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
  // get_ref refers to the string inside `args`; get<std::string>() would make a temporary and
  // leave the view dangling.
  return std::string_view(it->get_ref<const std::string&>());
}

// A missing or null member gives 0. A number that arrives as 1024.0 is taken as 1024, while 1.5 is
// refused.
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
  // The token operations come before the store check: a download prepared while the team chat was
  // active can still be read and dropped without a store.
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
