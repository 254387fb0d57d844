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

class SseReader {
 public:
  explicit SseReader(ResponseBody& body) : lines_(body) {}

  // The next event that carries data. Events end at a blank line; because some
  // services leave the blank line out, a "data:" or "event:" line that follows
  // data which is already a whole JSON value (or "[DONE]") starts a new event,
  // and data still pending at the end of the body is an event too. A line
  // starting with '{' is taken as an event of its own: a service answering
  // with a bare JSON object (an error) gets it read. Comments and unknown
  // fields are skipped. nullopt at the end of the body; the reading error
  // (the body's, the context's, an overlong line) once the data before it
  // has been given out.
  base::Result<std::optional<SseEvent>> Next(const base::Context& ctx);

 private:
  // The pending event, or nullopt when no data came since the last one.
  std::optional<SseEvent> TakePending();
  bool PendingIsWhole() const;

  LineReader lines_;
  SseEvent pending_;
  bool has_data_ = false;
  std::optional<base::Error> error_;
  bool ended_ = false;
};

}  // namespace quorel::provider
