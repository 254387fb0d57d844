/*
 * Turns body lines into events by collecting data in `pending_` while `shape_` tracks its JSON
 * structure. `Next` pulls lines until an event is complete, and a line that starts a new event is
 * stored before the earlier one is returned. Errors are kept in `error_` and reported on a later
 * pass, so finished events come out first.
 */
#include "internal/provider/sse_reader.h"

#include <string_view>
#include <utility>

#include "internal/provider/raw_json.h"

namespace quorel::provider {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void SseReader::Shape::Add(std::string_view text) {
  for (char c : text) {
    if (top == Top::kDead) return;
    if (IsJsonSpace(c) && !in_string) {
      if (top == Top::kBare) closed = true;
      continue;
    }
    // Past the end of the top value only white space may follow: anything
    // else can never make the data one value again.
    if (closed) {
      top = Top::kDead;
      return;
    }
    // A stored verdict no longer holds once the value grows; white space outside strings never
    // gets here and keeps it.
    whole.reset();
    if (top == Top::kNone) {
      if (c == '{' || c == '[') {
        top = Top::kContainer;
        depth = 1;
      } else if (c == '"') {
        top = Top::kString;
        in_string = true;
      } else {
        top = Top::kBare;
      }
      continue;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (top == Top::kString) closed = true;
      }
      continue;
    }
    if (top != Top::kContainer) continue;
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Both bracket kinds share one counter, so "[}" also counts as closed; `IsValidJson` makes
      // the real decision.
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) closed = true;
    }
  }
}

std::optional<SseEvent> SseReader::TakePending() {
  // Reset together with the pending data, since the shape describes only that data.
  shape_ = Shape{};
  if (!has_data_) {
    pending_ = SseEvent{};
    return std::nullopt;
  }
  has_data_ = false;
  return std::exchange(pending_, SseEvent{});
}

bool SseReader::PendingIsWhole() {
  if (!has_data_) return false;
  using Top = Shape::Top;
  // A bare value (a number, "[DONE]" aside) ends where the data does.
  const bool may_be_whole =
      shape_.top == Top::kBare || (shape_.closed && shape_.top != Top::kDead);
  if (!may_be_whole) return false;
  if (!shape_.whole) {
    checked_bytes_ += pending_.data.size();
    shape_.whole = pending_.data == "[DONE]" || IsValidJson(pending_.data);
  }
  return *shape_.whole;
}

bool SseReader::AddData(std::string_view value) {
  // Counts the joining newline: 3 pending bytes plus a 2-byte line make 6.
  const size_t grown = pending_.data.size() + (has_data_ ? 1 : 0) + value.size();
  if (grown > max_event_) {
    error_ = base::MakeError(base::kInvalidArgument,
                             "stream event larger than {} bytes without an end", max_event_);
    pending_ = SseEvent{};
    shape_ = Shape{};
    has_data_ = false;
    return false;
  }
  if (has_data_) {
    pending_.data += '\n';
    shape_.Add("\n");
  } else {
    // Clears only the data; a name set by an earlier "event:" line must survive.
    pending_.data.clear();
    has_data_ = true;
  }
  pending_.data += value;
  shape_.Add(value);
  return true;
}

base::Result<std::optional<SseEvent>> SseReader::Next(const base::Context& ctx) {
  for (;;) {
    if (error_) return std::unexpected(*error_);
    // The first pass here may hand out leftover data; after that `has_data_` is false and the
    // result stays nullopt.
    if (ended_) return TakePending();
    base::Result<std::optional<std::string_view>> line = lines_.Next(ctx);
    if (!line) {
      // Stored first, so pending data goes out now and the next call returns the error.
      error_ = line.error();
      if (std::optional<SseEvent> event = TakePending()) return event;
      continue;
    }
    if (!*line) {
      ended_ = true;
      continue;
    }
    std::string_view text = **line;
    if (text.empty()) {
      if (std::optional<SseEvent> event = TakePending()) return event;
      continue;
    }
    if (text.front() == ':') continue;
    if (text.front() == '{') {
      std::optional<SseEvent> before = TakePending();
      // Past the limit the error comes after the event before it.
      (void)AddData(text);
      if (before) return before;
      continue;
    }
    std::string_view field = text;
    std::string_view value;
    if (size_t colon = text.find(':'); colon != std::string_view::npos) {
      field = text.substr(0, colon);
      value = text.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
      std::optional<SseEvent> before;
      // Checked before adding the line: after `{"a":1}` a new data line starts another event,
      // after `{"a":` it continues the same one.
      if (PendingIsWhole()) before = TakePending();
      (void)AddData(value);
      if (before) return before;
    } else if (field == "event") {
      std::optional<SseEvent> before;
      if (has_data_) before = TakePending();
      pending_.name = std::string(value);
      if (before) return before;
    }
  }
}

}  // namespace quorel::provider
