/*
 * Sends a file to the relay while its pieces are still arriving. Append writes each piece to an
 * unnamed temporary file and announces the new length; a worker thread begun by Start runs the
 * upload through a Reader that waits for bytes not yet there. The two sides meet at mu_ and cv_,
 * which cover the announced length, the end flags and the worker's reply. After the last Append
 * the owner calls Seal, which waits for that reply; if it gives none because the pieces came too
 * slowly, Send uploads the finished file from its start.
 */
#include "internal/teamsync/staged_upload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/errno_error.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/teamchat/crypto_file.h"
#include "internal/teamsync/file_transfer.h"

namespace quorel::teamsync {
namespace {

// pwrite may take fewer bytes than asked, so the rest is written from where it stopped: 10 bytes
// at offset 100, 4 taken, leaves 6 for offset 104. An interrupted call is repeated unchanged.
base::Result<> WriteAllAt(int fd, std::string_view bytes, int64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError(errno, "teamchat: запись временного файла"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return base::Ok();
}

}  // namespace

// The staged bytes for the relay upload, as far as they have come: a read
// waits for the next piece, the seal or the drop.
class StagedUpload::Reader final : public teamchat::ByteSource {
 public:
  explicit Reader(StagedUpload& staged) : s_(staged) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    int64_t ready = 0;
    {
      std::unique_lock lock(s_.mu_);
      // wait_for returns the predicate's last value, so false means that idle_ passed with no new
      // bytes and no end flag.
      const bool more = s_.cv_.wait_for(lock, s_.idle_, [&] {
        return s_.dropped_ || interrupted_ || s_.sealed_ || pos_ < s_.ready_;
      });
      // Checked before the data, so a dropped upload stops even when unread bytes are waiting.
      if (s_.dropped_) return base::Fail("teamchat: отправка файла прервана");
      if (interrupted_) return base::Fail("teamchat: запрос к relay уже завершён");
      if (!more) {
        // Marks the failure as slow pieces rather than a relay error; Failed and Seal then hold
        // back the worker's reply.
        s_.gave_up_ = true;
        return base::Fail("teamchat: нет новых кусков файла {}", base::FormatDuration(s_.idle_));
      }
      // The file is read after the lock is released. That works because bytes below ready_ are
      // already written, and Append writes only beyond them.
      ready = s_.ready_;
    }
    // Reached only once the upload is sealed and fully read, so zero here means the end of the
    // file.
    if (pos_ >= ready) return size_t{0};
    // Keeps the read within the announced bytes: n = 4096, ready = 1000 and pos_ = 600 gives 400.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), ready - pos_));
    for (;;) {
      const ssize_t got = ::pread(s_.file_.get(), buf, n, pos_);
      if (got >= 0) {
        pos_ += got;
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return base::ErrnoError(errno, "teamchat: чтение временного файла");
    }
  }

  void Interrupt() override {
    // The flag is set under the mutex the waiting read uses, so the wake-up cannot be lost between
    // its check and its sleep.
    std::lock_guard lock(s_.mu_);
    interrupted_ = true;
    s_.cv_.notify_all();
  }

  // For a redirected request: the body again from its start.
  void Rewind() {
    std::lock_guard lock(s_.mu_);
    // Cleared so that the interruption of the previous request does not fail the new one.
    interrupted_ = false;
    pos_ = 0;
  }

 private:
  StagedUpload& s_;
  int64_t pos_ = 0;
  bool interrupted_ = false;  // guarded by s_.mu_
};

StagedUpload::StagedUpload(base::UniqueFd file, base::SteadyTime created)
    : file_(std::move(file)), created_(created), ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

base::Result<std::unique_ptr<StagedUpload>> StagedUpload::Start(
    teamchat::Store& store, std::string_view file_id, std::string_view room_id,
    const FileTransferOptions& options, base::SteadyTime created) {
  QUOREL_ASSIGN_OR_RETURN(base::UniqueFd fd, teamchat::UnnamedTempFile());
  std::unique_ptr<StagedUpload> s(new StagedUpload(std::move(fd), created));
  // Set before the thread starts, since the worker reads it without further arrangement.
  s->idle_ = options.blocks.stall_timeout;
  // The ids are copied because the views may not outlive this call. The store is held by reference
  // and must outlive the worker; the raw pointer stays valid because the destructor joins the
  // thread.
  s->worker_ = std::thread([s = s.get(), &store, file_id = std::string(file_id),
                            room_id = std::string(room_id), options] {
    FileReply reply;
    // An exception leaving a thread would end the process, so it becomes a 500 reply instead.
    try {
      Reader reader(*s);
      auto rewind = [&reader]() -> base::Result<> {
        reader.Rewind();
        return base::Ok();
      };
      reply = HandleFileUpload(s->ctx_, store, file_id, room_id, reader, options, rewind,
                               s->progress_);
    } catch (const std::exception& ex) {
      reply = {500, nlohmann::json{{"error", ex.what()}}};
    }
    std::lock_guard lock(s->mu_);
    if (s->gave_up_) {
      base::Log("team-chat files", "файл {}: куски идут медленно, отправка после последнего",
                file_id);
    }
    s->result_ = std::move(reply);
    s->cv_.notify_all();
  });
  return s;
}

StagedUpload::~StagedUpload() { Stop(); }

void StagedUpload::Stop() {
  bool drop = false;
  {
    std::lock_guard lock(mu_);
    // A sealed upload is left to finish; one still missing its end is dropped and its context
    // cancelled.
    drop = !sealed_;
    dropped_ = drop;
    cv_.notify_all();
  }
  if (drop) cancel_();
  // The joinable check lets the destructor call this again after an explicit Stop or a Seal.
  if (worker_.joinable()) worker_.join();
}

// The bytes are written before ready_ moves, so the reader never sees a piece that is not there;
// on a write error the lengths stay as they were. written_ has no lock of its own, so appends must
// not overlap.
base::Result<> StagedUpload::Append(std::string_view bytes) {
  QUOREL_RETURN_IF_ERROR(WriteAllAt(file_.get(), bytes, written_));
  written_ += static_cast<int64_t>(bytes.size());
  progress_->store(written_);
  std::lock_guard lock(mu_);
  ready_ = written_;
  cv_.notify_all();
  return base::Ok();
}

// Lets the owner ask between pieces, without waiting, whether the worker has already ended. It
// gives nothing while the worker runs, or if it stopped because of slow pieces.
std::optional<FileReply> StagedUpload::Failed() {
  std::lock_guard lock(mu_);
  if (gave_up_ || !result_) return std::nullopt;
  return result_;
}

// Call after the last Append. It blocks until the worker ends; no value means the owner still has
// to call Send.
std::optional<FileReply> StagedUpload::Seal() {
  {
    std::lock_guard lock(mu_);
    sealed_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mu_);
  if (gave_up_) return std::nullopt;
  return result_;
}

FileReply StagedUpload::Send(teamchat::Store& store, std::string_view file_id,
                             std::string_view room_id, const FileTransferOptions& options) {
  const int fd = file_.get();
  auto rewind = [fd]() -> base::Result<> {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      return std::unexpected(base::ErrnoError(errno, "teamchat: временный файл"));
    }
    return base::Ok();
  };
  // The first attempt needs the start position as much as a repeated one, so the same rewind runs
  // before the source is used.
  if (auto at_start = rewind(); !at_start) {
    return {500, nlohmann::json{{"error", at_start.error().What()}}};
  }
  teamchat::FdSource source(fd);
  return HandleFileUpload(base::Context::Background(), store, file_id, room_id, source, options,
                          rewind);
}

}  // namespace quorel::teamsync
