#pragma once
// The reader of a streamed call on the Anthropic Messages wire: turns the
// server-sent events of a response body into StreamEvents on a channel,
// keeping the stream contract (events in order; exactly one StreamFinish last
// unless the context ends while an event waits; the channel always closed,
// then the body). Runs on the stream's producer thread.

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/provider/event_stream.h"
#include "internal/provider/http_transport.h"

namespace quorel::provider {

// The two clients' readers differ only in small ways.
enum class WireDialect {
  kAnthropic,  // an "error" event carries error.message
  kDeepSeek,   // an "error" event is reported with its whole payload
};

struct StreamReaderOptions {
  std::string provider_name{};  // for StreamFinish
  std::string log_tag{};        // "anthropic" or "deepseek"
  WireDialect dialect = WireDialect::kAnthropic;
};

// Tool-call argument buffers take new pieces only while below this size.
inline constexpr size_t kMaxToolArguments = 10 * 1024 * 1024;

// Reads the whole stream from `body` into `out`. Closes `out`, then the body.
void ReadAnthropicStream(const base::Context& ctx, std::unique_ptr<ResponseBody> body,
                         StreamChan& out, const StreamReaderOptions& options);

// An EventStream whose producer thread runs ReadAnthropicStream over `body`.
EventStream StartAnthropicStream(const base::Context& ctx, std::unique_ptr<ResponseBody> body,
                                 StreamReaderOptions options);

}  // namespace quorel::provider
