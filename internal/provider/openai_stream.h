#pragma once
// The reader of a streamed call on the OpenAI chat-completions wire: turns the
// "data: " lines of a response body into StreamEvents on a channel. Tool-call
// fragments are assembled by index and sent in the order their indexes first
// appeared; after the finish reason the reader goes on to "[DONE]" (or the end,
// or a silence of `trailing_usage_wait`) to take a trailing usage chunk. Keeps the stream contract:
// events in order, exactly one StreamFinish last unless the context ends while an event waits, the
// channel always closed, then the body. Runs on the stream's producer thread.

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/provider/event_stream.h"
#include "internal/provider/http_transport.h"

namespace quorel::provider {

struct OpenAIStreamOptions {
  std::string provider_name{};  // for StreamFinish
  // How long the reader waits, after the finish reason, for the next event
  // before it finishes without it.
  base::Duration trailing_usage_wait = std::chrono::seconds(2);
};

// Reads the whole stream from `body` into `out`. Closes `out`, then the body.
void ReadOpenAIStream(const base::Context& ctx, std::unique_ptr<ResponseBody> body, StreamChan& out,
                      const OpenAIStreamOptions& options);

// An EventStream whose producer thread runs ReadOpenAIStream over `body`.
EventStream StartOpenAIStream(const base::Context& ctx, std::unique_ptr<ResponseBody> body,
                              OpenAIStreamOptions options);

}  // namespace quorel::provider
