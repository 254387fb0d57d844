/*
 * Pulls events one at a time and handles each by its type: text and thinking extend the caller's
 * strings and go on to the result channel, tool calls are both gathered and sent, and a stream
 * error is held back while the loop waits for the finish. Receive does the waiting and reduces its
 * outcome to four cases, from which DrainStream picks its return value.
 */
#include "internal/agent/stream_drain.h"

#include <optional>
#include <type_traits>
#include <variant>

#include "internal/agent/call_errors.h"
#include "internal/agent/result_send.h"

namespace quorel::agent {
namespace {

// kEnded means that the caller's own context ended; the expiry of the stall timeout alone is
// kStalled.
enum class Next { kEvent, kClosed, kStalled, kEnded };

// The next event, waiting at most `stall` for it.
Next Receive(const base::Context& ctx, provider::EventStream& stream, base::Duration stall,
             provider::StreamEvent& event) {
  // An event that is ready is taken without setting up a timeout, and before ctx is looked at, so
  // buffered events are still delivered after the context has ended.
  if (std::optional<provider::StreamEvent> ready = stream.TryRecv()) {
    event = std::move(*ready);
    return Next::kEvent;
  }
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, stall);
  base::ScopedCancel release(cancel);
  base::Result<provider::StreamEvent> got = stream.Recv(wait_ctx);
  if (got) {
    event = std::move(*got);
    return Next::kEvent;
  }
  // The order matters. A close is reported as such even if ctx has ended too, and DrainStream then
  // checks ctx itself. Next, ctx rather than wait_ctx is asked, because wait_ctx also ends on a
  // mere timeout. Whatever failure is left counts as a stall.
  if (got.error().Is(base::kClosed)) return Next::kClosed;
  if (ctx.Done()) return Next::kEnded;
  return Next::kStalled;
}

}  // namespace

base::Result<> DrainStream(const base::Context& ctx, provider::EventStream& stream,
                           base::Duration stall, std::string& answer, std::string& reasoning,
                           std::vector<provider::ToolCall>& calls, const FinishFunc& finish,
                           ResultChan& out) {
  std::optional<base::Error> failed;  // a StreamError seen; waiting for the finish
  for (;;) {
    provider::StreamEvent event;
    switch (Receive(ctx, stream, stall, event)) {
      case Next::kClosed:
        if (failed) return *failed;
        // A provider also closes its stream when the call's context ends: that
        // is no complete answer.
        if (ctx.Done()) return ctx.Err();
        return base::Ok();
      case Next::kEnded:
        return ctx.Err();
      case Next::kStalled:
        // A held error wins over gathered calls. Without one, silence after at least one tool call
        // counts as the end of the stream, while silence after text alone is a StallError.
        if (failed) return *failed;
        if (!calls.empty()) return base::Ok();
        return StallError(stall);
      case Next::kEvent:
        break;
    }
    bool finished = false;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, provider::TextDelta>) {
            if (failed || e.text.empty()) return;
            // Appended before the move below; in the other order this would read a moved-from
            // string.
            answer += e.text;
            SafeSend(out, ctx, DeltaResult(std::move(e.text)));
          } else if constexpr (std::is_same_v<T, provider::ThinkingDelta>) {
            if (failed || e.text.empty()) return;
            reasoning += e.text;
            StreamResult r;
            r.thinking_text = std::move(e.text);
            SafeSend(out, ctx, std::move(r));
          } else if constexpr (std::is_same_v<T, provider::ToolCallBlock>) {
            if (failed) return;
            provider::ToolCall call{.id = std::move(e.id),
                                    .type = std::move(e.type),
                                    .function = std::move(e.function)};
            // The caller's list gets a copy, and the original is then moved into the result.
            calls.push_back(call);
            StreamResult r;
            r.tool_calls.push_back(std::move(call));
            SafeSend(out, ctx, std::move(r));
          } else if constexpr (std::is_same_v<T, provider::StreamError>) {
            // The first error is the one returned; later ones are ignored, as are text, thinking
            // and tool calls that follow it.
            if (failed) return;
            failed = e.code.empty() ? base::Error(std::move(e.error))
                                    : StreamCutError(std::move(e.code), std::move(e.error));
          } else if constexpr (std::is_same_v<T, provider::StreamFinish>) {
            if (finish) finish(e.usage, e.model, e.provider);
            // Ends the loop only when an error is held. After a normal finish reading goes on
            // until the stream closes, stalls or the context ends.
            finished = true;
          }
        },
        event);
    // After an error only the finish was awaited.
    if (failed && finished) return *failed;
  }
}

}  // namespace quorel::agent
