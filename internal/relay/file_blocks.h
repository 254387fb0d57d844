#pragma once
// The encrypted blocks of a file on the relay: PUT, GET and DELETE under the
// relay's HTTP base with the signed X-TC-* headers. Every request checks its
// base and each redirect target like a relay address and connects only to the
// addresses that check resolved; the environment's proxy is not used. At most
// 2 redirects, https to http refused. A request that makes no progress for 30
// seconds fails (an upload waiting for its body writer is not stalled). All
// functions are safe on any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {
class HostResolver;
}
namespace quorel::teamchat {
class Crypto;
}

namespace quorel::relay {

struct BlockOptions {
  // Name resolution for the address checks (the system's when null).
  tools::HostResolver* resolver = nullptr;
  // A request fails when no byte moves for this long.
  std::chrono::milliseconds stall_timeout{30'000};
  // Time for X-TC-TS (the system's when null).
  base::Clock* clock = nullptr;
};

// Where the body writer of an upload puts its bytes. Write returns once the
// request has taken all of them (they are read in place, not copied, so the
// caller may reuse its buffer then) and fails once the request has ended.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  virtual base::Result<> Write(std::string_view bytes) = 0;
  // Hands a whole buffer over: the request sends it from there while the
  // writer goes on, and `bytes` comes back as a spare buffer (content and
  // size unspecified) to fill next. Waits while two given buffers are still
  // unsent; fails once the request has ended.
  virtual base::Result<> Give(std::string& bytes) = 0;
  // Stopped once the request takes no more bytes (answered early, failed,
  // or done): a writer waiting for its own input should give up then.
  virtual std::stop_token Ended() = 0;
};

// Produces an upload's body on a thread of its own; its error ends the body
// and fails the request. It runs once per request sent, so a redirected
// upload runs it again from the start.
using BlockWriter = std::function<base::Result<>(BlockSink& sink)>;

// Stores a block (PUT, action "upload", sent without a declared length);
// returns the relay's status as it is, also 400 or more (409: the block
// exists; 413: too large). Transport errors are returned.
base::Result<int> UploadRelayBlob(const base::Context& ctx, std::string_view base,
                                  std::string_view room_id, std::string_view file_id,
                                  const BlockWriter& write, const teamchat::Crypto& identity,
                                  const BlockOptions& options = {});

// The body of a fetched block, read as it arrives: the transfer runs ahead of
// the reader on a thread of its own, by a few MiB at most, and stops when the
// body is dropped or the request's context ends. Read returns 0 at the end;
// a connection cut before the announced end is an error. One reader at a time.
class BlobBody {
 public:
  virtual ~BlobBody() = default;
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t cap) = 0;
  // Everything that is left.
  base::Result<std::string> ReadAll(const base::Context& ctx);
};

// Fetches a block (GET, action "download"). A status of 400 or more gives
// "relay: download blob: HTTP <status>".
base::Result<std::unique_ptr<BlobBody>> DownloadRelayBlob(const base::Context& ctx,
                                                          std::string_view base,
                                                          std::string_view room_id,
                                                          std::string_view file_id,
                                                          const teamchat::Crypto& identity,
                                                          const BlockOptions& options = {});

// Removes a block (DELETE, action "delete"). A status of 400 or more gives
// "relay: delete blob: HTTP <status>".
base::Result<> DeleteRelayBlob(const base::Context& ctx, std::string_view base,
                               std::string_view room_id, std::string_view file_id,
                               const teamchat::Crypto& identity, const BlockOptions& options = {});

}  // namespace quorel::relay
