#pragma once
// ScriptedBody: an in-memory ResponseBody for tests. It hands out the given
// bytes in reads of at most `max_read` bytes, then ends as scripted: cleanly,
// with a transport error, or by hanging until the context ends or Close is
// called. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/provider/http_transport.h"

namespace quorel::provider::testing {

class ScriptedBody : public ResponseBody {
 public:
  enum class End { kClean, kError, kHang };

  explicit ScriptedBody(std::string data, End end = End::kClean,
                        std::string error = "connection reset by peer", size_t max_read = 0);

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t max) override;
  void Close() override;

  bool closed() const { return closed_.load(); }
  // Bytes handed out so far.
  size_t consumed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  const std::string data_;
  const End end_;
  const std::string error_;
  const size_t max_read_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

// A ResponseBody that forwards to a body the test keeps, so the test can look
// at it after the code under test has dropped its handle.
std::unique_ptr<ResponseBody> SharedBody(std::shared_ptr<ResponseBody> body);

}  // namespace quorel::provider::testing
