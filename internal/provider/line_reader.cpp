/*
 * Cuts a body into lines inside one buffer and hands out views into it instead of copies. Next
 * searches the pending bytes for a line feed; when there is none, it moves them to the front,
 * grows the buffer if it is full and reads more. Those moves are why a returned view ends with the
 * next call.
 */
#include "internal/provider/line_reader.h"

#include <algorithm>
#include <cstring>

namespace quorel::provider {

namespace {

std::string_view DropCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(ResponseBody& body, size_t max_line, size_t initial_buffer)
    : body_(body), max_line_(max_line) {
  // The cap leaves room for the longest line plus its two terminator bytes; limit 10 and initial
  // size 4 give 16, the floor.
  buf_.resize(std::max<size_t>(16, std::min(initial_buffer, max_line + 2)));
}

base::Result<std::optional<std::string_view>> LineReader::Next(const base::Context& ctx) {
  for (;;) {
    const size_t from = start_ + scanned_;
    if (const void* nl = std::memchr(buf_.data() + from, '\n', end_ - from)) {
      const size_t at = static_cast<const char*>(nl) - buf_.data();
      std::string_view line = DropCr(std::string_view(buf_.data() + start_, at - start_));
      start_ = at + 1;
      scanned_ = 0;
      if (line.size() > max_line_) {
        return base::Fail("stream line longer than {} bytes", max_line_);
      }
      return std::optional<std::string_view>(line);
    }
    // Counted from start_, so it stays right when the bytes move, and a long line is not searched
    // again after each read.
    scanned_ = end_ - start_;
    // Without a line feed the pending bytes are one line in the making; a
    // carriage return may still belong to its terminator.
    const size_t pending = end_ - start_;
    // With a limit of 10, eleven pending bytes pass if the last is a carriage return; twelve fail.
    if (pending > max_line_ + 1 || (pending == max_line_ + 1 && buf_[end_ - 1] != '\r')) {
      return base::Fail("stream line longer than {} bytes", max_line_);
    }
    if (eof_) {
      if (pending == 0) return std::optional<std::string_view>();
      std::string_view line = DropCr(std::string_view(buf_.data() + start_, pending));
      start_ = end_;
      scanned_ = 0;
      if (line.size() > max_line_) {
        return base::Fail("stream line longer than {} bytes", max_line_);
      }
      return std::optional<std::string_view>(line);
    }
    // Make room: move the pending bytes to the front, then grow if still full.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, pending);
      start_ = 0;
      end_ = pending;
    }
    if (end_ == buf_.size()) {
      // At most max_line_ + 1 bytes are pending here, so the capped size still leaves a free byte.
      // Read with no room could return 0, which would be taken for the end.
      buf_.resize(std::min(buf_.size() * 2, max_line_ + 2));
    }
    QUOREL_ASSIGN_OR_RETURN(size_t n, body_.Read(ctx, buf_.data() + end_, buf_.size() - end_));
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += n;
    }
  }
}

}  // namespace quorel::provider
