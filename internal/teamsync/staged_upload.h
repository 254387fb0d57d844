#pragma once
// An upload that the page sends in pieces: the unnamed temporary file the
// pieces are appended to, and the relay upload that reads that file as it
// grows, on a thread of its own, so that encryption and the PUT keep pace
// with the pieces instead of starting after the last one.
//
// The relay upload completes (and queues the file event) only once the
// staging is sealed at the announced size; dropped, it fails and leaves no
// blob. When no piece comes for the stall timeout it gives up and leaves no
// trace either; the staged file is then sent from its start when sealed.
// Append and Seal are called under the owner's lock, one at a time; the
// rest is safe on any thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/teamsync/file_reply.h"

namespace quorel::teamchat {
class Store;
}  // namespace quorel::teamchat

namespace quorel::teamsync {

class StagedUpload {
 public:
  // A new staging of `file_id` with its relay upload started; the store must
  // outlive the staging.
  static base::Result<std::unique_ptr<StagedUpload>> Start(teamchat::Store& store,
                                                           std::string_view file_id,
                                                           std::string_view room_id,
                                                           const FileTransferOptions& options,
                                                           base::SteadyTime created);
  // Drops the staging: stops the relay upload (which removes what reached
  // the relay) and waits for it.
  ~StagedUpload();
  StagedUpload(const StagedUpload&) = delete;
  StagedUpload& operator=(const StagedUpload&) = delete;

  int64_t written() const { return written_; }
  base::SteadyTime created() const { return created_; }
  // Equal to written(); the status of the upload shows it.
  const ProgressCounter& progress() const { return progress_; }

  // Appends a piece; a failed write changes nothing.
  base::Result<> Append(std::string_view bytes);
  // The answer of a relay upload that failed before the seal (not when it
  // gave up).
  std::optional<FileReply> Failed();
  // Ends the staging at its present size and waits for the relay upload: its
  // answer, or nullopt when it had given up (Send then does the upload).
  std::optional<FileReply> Seal();
  // The whole staged file through the upload handler, on the calling thread.
  FileReply Send(teamchat::Store& store, std::string_view file_id, std::string_view room_id,
                 const FileTransferOptions& options);

 private:
  class Reader;
  StagedUpload(base::UniqueFd file, base::SteadyTime created);
  void Stop();

  base::UniqueFd file_;
  const base::SteadyTime created_;
  ProgressCounter progress_ = std::make_shared<std::atomic<int64_t>>(0);
  int64_t written_ = 0;  // changed under the owner's lock only
  std::chrono::milliseconds idle_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t ready_ = 0;     // bytes the relay upload may read
  bool sealed_ = false;
  bool dropped_ = false;
  bool gave_up_ = false;
  std::optional<FileReply> result_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread worker_;
};

}  // namespace quorel::teamsync
