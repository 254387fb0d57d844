#pragma once
// SseReader: cuts a response body into server-sent events for the stream
// readers of both wires. One thread uses a reader.

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/http_transport.h"
#include "internal/provider/line_reader.h"

namespace quorel::provider {

struct SseEvent {
  std::string name{};  // the "event:" field; empty when none came
  std::string data{};  // the "data:" lines joined with "\n"
};

// The most data one event may carry (the order of the reply cap): a service
// that never ends an event cannot make the reader hold more.
inline constexpr size_t kMaxStreamEvent = 64 * 1024 * 1024;  // 64 MiB

class SseReader {
 public:
  explicit SseReader(ResponseBody& body, size_t max_event = kMaxStreamEvent)
      : lines_(body), max_event_(max_event) {}

  // The next event that carries data. Events end at a blank line; because some
  // services leave the blank line out, a "data:" or "event:" line that follows
  // data which is already a whole JSON value (or "[DONE]") starts a new event,
  // and data still pending at the end of the body is an event too. A line
  // starting with '{' is taken as an event of its own: a service answering
  // with a bare JSON object (an error) gets it read. Comments and unknown
  // fields are skipped. nullopt at the end of the body; the reading error
  // (the body's, the context's, an overlong line) once the data before it
  // has been given out. An event whose data grows past `max_event` bytes is
  // a reading error (kInvalidArgument, naming the limit). Each byte is
  // looked at a bounded number of times, however the data is cut.
  base::Result<std::optional<SseEvent>> Next(const base::Context& ctx);

  // Bytes of pending data checked as a whole JSON value so far (for tests).
  size_t checked_bytes() const { return checked_bytes_; }

 private:
  // Follows the brackets and strings of the pending data as it grows, so
  // that the costly check of a whole JSON value runs only when the data
  // could just have become one.
  struct Shape {
    enum class Top { kNone, kContainer, kString, kBare, kDead };
    Top top = Top::kNone;
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool closed = false;  // the top value has ended
    // The result of the last check, valid until a byte other than white
    // space is added.
    std::optional<bool> whole;
    void Add(std::string_view text);
  };

  // The pending event, or nullopt when no data came since the last one.
  std::optional<SseEvent> TakePending();
  bool PendingIsWhole();
  // Appends one data line to the pending event; false (and the error set)
  // when the event grows past the limit.
  bool AddData(std::string_view value);

  LineReader lines_;
  const size_t max_event_;
  SseEvent pending_;
  Shape shape_;
  bool has_data_ = false;
  std::optional<base::Error> error_;
  bool ended_ = false;
  size_t checked_bytes_ = 0;
};

}  // namespace quorel::provider
