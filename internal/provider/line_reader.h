#pragma once
// LineReader: cuts a response body into lines for the event-stream readers.
// Lines end at a line feed (a carriage return before it is removed); a last
// line without one counts too. The buffer starts small and grows only as far
// as the longest line needs, up to the limit. One thread uses a reader.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/http_transport.h"

namespace quorel::provider {

inline constexpr size_t kMaxStreamLine = 10 * 1024 * 1024;  // 10 MiB
inline constexpr size_t kStreamLineBuffer = 64 * 1024;

class LineReader {
 public:
  explicit LineReader(ResponseBody& body, size_t max_line = kMaxStreamLine,
                      size_t initial_buffer = kStreamLineBuffer);

  // The next line, without its terminator; valid until the next call.
  // nullopt at a clean end of the body. An error when reading fails or the
  // context ends (the body's error) or a line is longer than the limit.
  base::Result<std::optional<std::string_view>> Next(const base::Context& ctx);

  // Bytes the buffer holds room for now (for tests of its growth).
  size_t buffer_size() const { return buf_.size(); }

 private:
  ResponseBody& body_;
  const size_t max_line_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the pending data
  size_t end_ = 0;      // one past the last byte read
  size_t scanned_ = 0;  // pending bytes already searched for a line feed
  bool eof_ = false;
};

}  // namespace quorel::provider
