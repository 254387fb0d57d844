#include "internal/provider/sse_reader.h"

#include <string_view>
#include <utility>

#include "internal/provider/raw_json.h"

namespace quorel::provider {

std::optional<SseEvent> SseReader::TakePending() {
  if (!has_data_) {
    pending_ = SseEvent{};
    return std::nullopt;
  }
  has_data_ = false;
  return std::exchange(pending_, SseEvent{});
}

bool SseReader::PendingIsWhole() const {
  return has_data_ && (pending_.data == "[DONE]" || IsValidJson(pending_.data));
}

base::Result<std::optional<SseEvent>> SseReader::Next(const base::Context& ctx) {
  for (;;) {
    if (error_) return std::unexpected(*error_);
    if (ended_) return TakePending();
    base::Result<std::optional<std::string_view>> line = lines_.Next(ctx);
    if (!line) {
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
      pending_.data = std::string(text);
      has_data_ = true;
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
      if (PendingIsWhole()) before = TakePending();
      if (has_data_) {
        pending_.data += '\n';
        pending_.data += value;
      } else {
        pending_.data = std::string(value);
        has_data_ = true;
      }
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
