#include "internal/provider/openai_stream.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/anthropic_stream.h"
#include "internal/provider/openai_wire.h"
#include "internal/provider/raw_json.h"
#include "internal/provider/sse_reader.h"

namespace quorel::provider {
namespace {

class Reader {
 public:
  Reader(const base::Context& ctx, StreamChan& out, const OpenAIStreamOptions& options)
      : ctx_(ctx), out_(out), options_(options) {}

  // Runs until the stream ends; the caller closes the channel and the body.
  void Run(ResponseBody& body) {
    SseReader events(body);
    for (;;) {
      base::Result<std::optional<SseEvent>> event = NextEvent(events);
      if (!event) {
        if (waited_out_ && !finished_) {
          // A finish reason that ends nothing ("length", "content_filter")
          // and then silence: the stream ends as at "[DONE]".
          EndOfStream();
          return;
        }
        if (finished_) {
          // The answer was complete; only the wait for a trailing usage
          // chunk was cut short (or went silent too long).
          Finish();
          return;
        }
        DropPending("the stream was cut");
        SendFinal(StreamError{std::string(kStreamCut), event.error().What()});
        Finish();
        return;
      }
      if (!*event) {
        EndOfStream();
        return;
      }
      switch (HandlePayload((*event)->data)) {
        case Step::kGoOn:
          continue;
        case Step::kEnd:
          EndOfStream();
          return;
        case Step::kStop:
          return;
      }
    }
  }

 private:
  // kEnd: the service ended the stream; kStop: the reader is done (finish
  // already sent, or the context ended during a send).
  enum class Step { kGoOn, kEnd, kStop };

  // After any finish reason only a usage chunk may still come: a service
  // that then keeps the connection open without a word does not hold the
  // answer back longer than the trailing wait (each wait starts anew with
  // what arrives).
  base::Result<std::optional<SseEvent>> NextEvent(SseReader& events) {
    if (!ending_) return events.Next(ctx_);
    auto [wait_ctx, cancel] = base::WithTimeout(ctx_, options_.trailing_usage_wait);
    base::Result<std::optional<SseEvent>> event = events.Next(wait_ctx);
    waited_out_ = !event && wait_ctx.Done() && !ctx_.Done();
    cancel();
    return event;
  }

  struct PendingTool {
    std::string id{};
    std::string name{};
    std::string arguments{};
    bool truncated = false;
  };

  Step HandlePayload(std::string_view payload) {
    if (payload == "[DONE]") return Step::kEnd;
    base::Result<nlohmann::json> parsed = base::ParseJson(payload);
    if (!parsed) return Step::kGoOn;
    base::Result<OpenAIReply> chunk = OpenAIReplyFromJson(*parsed);
    if (!chunk) return Step::kGoOn;

    if (chunk->usage) usage_ = ToUsage(*chunk->usage);
    if (!chunk->model.empty()) model_ = std::move(chunk->model);
    if (chunk->error_message) {
      DropPending("the service sent an error");
      SendFinal(StreamError{"", std::move(*chunk->error_message)});
      Finish();
      return Step::kStop;
    }
    // After the finish reason only usage and model are taken.
    if (finished_ || chunk->choices.empty() || !chunk->choices.front().delta) {
      return Step::kGoOn;
    }
    OpenAIChoice& choice = chunk->choices.front();
    OpenAIMessage& delta = *choice.delta;
    if (!delta.content.empty() && !Send(TextDelta{std::move(delta.content)})) return Step::kStop;
    if (!delta.reasoning_content.empty() &&
        !Send(ThinkingDelta{std::move(delta.reasoning_content)})) {
      return Step::kStop;
    }
    for (OpenAIToolCall& fragment : delta.tool_calls) AddFragment(fragment);
    if (!choice.finish_reason.empty()) ending_ = true;
    if (choice.finish_reason == "tool_calls" || choice.finish_reason == "stop") {
      finished_ = true;
      if (!SendPending(/*only_complete=*/false)) return Step::kStop;
    }
    return Step::kGoOn;
  }

  void AddFragment(OpenAIToolCall& fragment) {
    const int64_t index = fragment.index < 0 ? 0 : fragment.index;
    auto it = pending_.find(index);
    if (it == pending_.end()) {
      order_.push_back(index);
      pending_.emplace(index, PendingTool{.id = std::move(fragment.id),
                                          .name = std::move(fragment.name),
                                          .arguments = std::move(fragment.arguments)});
      return;
    }
    PendingTool& tool = it->second;
    if (tool.arguments.size() < kMaxToolArguments) {
      tool.arguments += fragment.arguments;
    } else if (!tool.truncated && !fragment.arguments.empty()) {
      tool.truncated = true;
      base::Log(kOpenAITag, "tool {} arguments exceeded 10MB, truncating", tool.name);
    }
  }

  // Sends the pending calls in the order their indexes first appeared and
  // forgets them. With `only_complete`, a call whose arguments are not one
  // whole JSON value is dropped with a log line instead. False when the
  // context ended during a send.
  bool SendPending(bool only_complete) {
    std::vector<int64_t> order = std::move(order_);
    std::map<int64_t, PendingTool> pending = std::move(pending_);
    order_.clear();
    pending_.clear();
    for (int64_t index : order) {
      PendingTool& tool = pending[index];
      if (only_complete && !IsValidJson(tool.arguments)) {
        LogDropped(tool, "the stream ended before its arguments were complete");
        continue;
      }
      std::string arguments = tool.arguments.empty() ? "{}" : std::move(tool.arguments);
      if (!Send(ToolCallBlock{
              .id = std::move(tool.id),
              .type = "function",
              .function = {.name = std::move(tool.name), .arguments = std::move(arguments)}})) {
        return false;
      }
    }
    return true;
  }

  void DropPending(std::string_view why) {
    for (int64_t index : order_) LogDropped(pending_[index], why);
    order_.clear();
    pending_.clear();
  }

  void LogDropped(const PendingTool& tool, std::string_view why) {
    base::Log(kOpenAITag, "WARN: tool call {} ({}) dropped: {} ({} bytes of arguments)",
              base::Quote(tool.name), tool.id, why, tool.arguments.size());
  }

  // "[DONE]" or the end of the body: calls still pending (no finish reason
  // came) are sent when their arguments are complete, then the finish.
  void EndOfStream() {
    if (!SendPending(/*only_complete=*/true)) return;
    Finish();
  }

  // Deltas and tool calls: false when the context ended (the reader stops).
  bool Send(StreamEvent event) { return out_.Send(ctx_, std::move(event)).has_value(); }

  // Errors and the finish: a done context only drops the event.
  void SendFinal(StreamEvent event) { (void)out_.Send(ctx_, std::move(event)); }

  void Finish() {
    SendFinal(StreamFinish{.usage = usage_, .model = model_, .provider = options_.provider_name});
  }

  const base::Context& ctx_;
  StreamChan& out_;
  const OpenAIStreamOptions& options_;
  std::map<int64_t, PendingTool> pending_;
  std::vector<int64_t> order_;
  bool finished_ = false;
  // Some finish reason came: reading goes on with the trailing wait.
  bool ending_ = false;
  // The last read ended because the trailing wait ran out.
  bool waited_out_ = false;
  Usage usage_;
  std::string model_;
};

}  // namespace

void ReadOpenAIStream(const base::Context& ctx, std::unique_ptr<ResponseBody> body, StreamChan& out,
                      const OpenAIStreamOptions& options) {
  // On every way out, exceptions included: the channel first, then the body.
  struct Closer {
    StreamChan& out;
    ResponseBody& body;
    ~Closer() {
      out.Close();
      body.Close();
    }
  } closer{out, *body};
  Reader(ctx, out, options).Run(*body);
}

EventStream StartOpenAIStream(const base::Context& ctx, std::unique_ptr<ResponseBody> body,
                              OpenAIStreamOptions options) {
  return EventStream::Start(ctx, [body = std::move(body), options = std::move(options)](
                                     const base::Context& stream_ctx, StreamChan& out) mutable {
    ReadOpenAIStream(stream_ctx, std::move(body), out, options);
  });
}

}  // namespace quorel::provider
