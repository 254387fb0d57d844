#pragma once
// What the file handlers of the team chat and the staged upload share: the
// options of a transfer, a handler's answer (a status and a JSON object) and
// the counter of plain bytes taken in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/relay/file_blocks.h"

namespace quorel::teamchat {
class Signals;
}  // namespace quorel::teamchat

namespace quorel::teamsync {

// Status of an upload ended by a cancel (outside the standard HTTP set).
inline constexpr int kStatusCancelled = 499;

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

// The counter of plain bytes an upload took in, shared with whoever reads it.
using ProgressCounter = std::shared_ptr<std::atomic<int64_t>>;

}  // namespace quorel::teamsync
