#pragma once
// StreamEvent: the closed family of items on a provider's stream. A stream
// carries them by value, in the order the service sent the pieces, and ends
// with exactly one StreamFinish unless the caller's context was cancelled.

#include <string>
#include <variant>

#include "internal/provider/message.h"
#include "internal/provider/usage.h"

namespace quorel::provider {

// A piece of answer text.
struct TextDelta {
  std::string text{};
  bool operator==(const TextDelta&) const = default;
};

// A piece of reasoning text.
struct ThinkingDelta {
  std::string text{};
  bool operator==(const ThinkingDelta&) const = default;
};

// One complete tool call, sent when its block closed; type is "function".
struct ToolCallBlock {
  std::string id{};
  std::string type{};
  ToolCallFunction function{};
  bool operator==(const ToolCallBlock&) const = default;
};

// A failure inside an open stream. code "stream_cut": reading the transport
// failed (error is the read error's text); empty code: the service sent an
// error event (error is its message or the raw event data).
struct StreamError {
  std::string code{};
  std::string error{};
  bool operator==(const StreamError&) const = default;
};

inline constexpr std::string_view kStreamCut = "stream_cut";

// The end of a stream: the last usage reported (zero when none came), the
// model that answered (empty when the service did not say) and the provider.
struct StreamFinish {
  Usage usage{};
  std::string model{};
  std::string provider{};
  bool operator==(const StreamFinish&) const = default;
};

using StreamEvent =
    std::variant<TextDelta, ThinkingDelta, ToolCallBlock, StreamError, StreamFinish>;

}  // namespace quorel::provider
