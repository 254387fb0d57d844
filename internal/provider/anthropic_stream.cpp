/*
 * Reads a streamed Messages reply and turns its server-sent events into typed events on a channel.
 * StartAnthropicStream hands the body to ReadAnthropicStream, whose Reader pulls one event at a
 * time, decodes it and acts on its type. Text and thinking are passed on as they arrive, while the
 * pieces of a tool call are held until its block stops. Usage and model build up across events and
 * go out in the closing StreamFinish. The Step value returned by each handler decides whether
 * reading goes on, ends with that finish, or stops without one.
 */
#include "internal/provider/anthropic_stream.h"

#include <optional>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/anthropic_wire.h"
#include "internal/provider/json_fields.h"
#include "internal/provider/raw_json.h"
#include "internal/provider/sse_reader.h"

namespace quorel::provider {

namespace jf = json_fields;

namespace {

// One record serves all delta kinds; type tells HandleDelta which of the other fields to use.
struct WireDelta {
  std::string type{};
  std::string text{};
  std::string partial_json{};
  std::string thinking{};
};

// One event's JSON. Only what the reader acts on is kept.
struct WireChunk {
  std::string type{};
  // The optionals tell a missing part from one with zero or empty values. A message_delta without
  // usage leaves the counts alone, while one with usage sets the output count even to zero.
  std::optional<WireDelta> delta{};
  std::optional<AnthropicContent> content_block{};
  std::optional<Usage> usage{};
  std::string message_model{};
  std::optional<Usage> message_usage{};
  bool has_error = false;
  std::string error_message{};
};

// Decodes an event; a value of the wrong type anywhere fails the whole event.
base::Result<WireChunk> DecodeChunk(const nlohmann::json& j, WireDialect dialect) {
  constexpr std::string_view kRecord = "stream event";
  if (!j.is_object()) return base::Fail("stream event: not an object");
  WireChunk c;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "type", c.type));
  if (const nlohmann::json* d = jf::Find(j, "delta")) {
    constexpr std::string_view kDelta = "delta";
    QUOREL_RETURN_IF_ERROR(jf::ExpectObject(*d, kDelta));
    WireDelta delta;
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*d, kDelta, "type", delta.type));
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*d, kDelta, "text", delta.text));
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*d, kDelta, "partial_json", delta.partial_json));
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*d, kDelta, "thinking", delta.thinking));
    c.delta = std::move(delta);
  }
  if (const nlohmann::json* b = jf::Find(j, "content_block")) {
    QUOREL_ASSIGN_OR_RETURN(c.content_block, AnthropicContentFromJson(*b));
  }
  if (const nlohmann::json* u = jf::Find(j, "usage")) {
    QUOREL_ASSIGN_OR_RETURN(c.usage, UsageFromJson(*u));
  }
  if (const nlohmann::json* m = jf::Find(j, "message")) {
    QUOREL_ASSIGN_OR_RETURN(AnthropicResponse message, AnthropicResponseFromJson(*m));
    c.message_model = std::move(message.model);
    // message.usage is there even when the JSON had none, so the key itself is checked. Otherwise
    // a message_start without usage would look like one that reports counts.
    if (m->is_object() && m->contains("usage")) c.message_usage = message.usage;
  }
  if (const nlohmann::json* e = jf::Find(j, "error")) {
    c.has_error = true;
    // Only this dialect extracts the message, from an object or a bare string. For the other one
    // just the flag is set, and the reader reports the raw payload.
    if (dialect == WireDialect::kAnthropic && e->is_object()) {
      QUOREL_RETURN_IF_ERROR(jf::ReadString(*e, "error", "message", c.error_message));
    } else if (dialect == WireDialect::kAnthropic && e->is_string()) {
      c.error_message = e->get<std::string>();
    }
  }
  if (dialect == WireDialect::kDeepSeek) {
    // The value is thrown away; reading it only makes an index of the wrong type fail the event in
    // this dialect.
    int64_t index = 0;
    QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "index", index));
  }
  return c;
}

class Reader {
 public:
  // Context, channel and options are kept as references, so they must outlive the Reader.
  Reader(const base::Context& ctx, StreamChan& out, const StreamReaderOptions& options)
      : ctx_(ctx), out_(out), options_(options) {}

  // Runs until the stream ends; the caller closes the channel and the body.
  void Run(ResponseBody& body) {
    SseReader events(body);
    for (;;) {
      base::Result<std::optional<SseEvent>> event = events.Next(ctx_);
      // A broken read still ends with a finish after the error, so the usage and model gathered so
      // far reach the consumer.
      if (!event) {
        SendFinal(StreamError{std::string(kStreamCut), event.error().What()});
        Finish();
        return;
      }
      // The body ended without an error. This counts as a normal end even if no message_stop was
      // seen.
      if (!*event) {
        Finish();
        return;
      }
      switch (HandlePayload((*event)->data)) {
        case Step::kGoOn:
          continue;
        case Step::kFinish:
          Finish();
          return;
        // The channel no longer takes events, so a finish would not arrive either.
        case Step::kAbandon:
          return;
      }
    }
  }

 private:
  enum class Step { kGoOn, kFinish, kAbandon };

  // The tool call being received, kept from its content_block_start to its content_block_stop.
  struct OpenTool {
    std::string id{};
    std::string name{};
    std::string buffer{};
    std::string start_input{};  // the input content_block_start carried
    // Once set, the arguments come from buffer and start_input is ignored.
    bool got_piece = false;
    // Keeps the size message to one per tool call, however many pieces follow.
    bool truncated = false;
  };

  Step HandlePayload(std::string_view payload) {
    // Tested before parsing, because this marker isn't JSON and would be skipped like any other
    // unreadable payload.
    if (payload == "[DONE]") return Step::kFinish;
    base::Result<nlohmann::json> parsed = base::ParseJson(payload);
    // An event that can't be parsed or decoded is skipped and the stream goes on; neither case is
    // reported to the consumer.
    if (!parsed) return Step::kGoOn;
    base::Result<WireChunk> chunk = DecodeChunk(*parsed, options_.dialect);
    if (!chunk) return Step::kGoOn;

    const std::string& type = chunk->type;
    if (type == "message_start") {
      if (!chunk->message_model.empty()) model_ = std::move(chunk->message_model);
      // Input and cache counts come here; message_delta usually has only
      // the output.
      if (chunk->message_usage) usage_ = *chunk->message_usage;
    } else if (type == "content_block_start") {
      // Text and thinking blocks need no state, since their deltas are sent straight on.
      if (chunk->content_block && chunk->content_block->type == "tool_use") {
        tool_ = OpenTool{.id = chunk->content_block->id,
                         .name = chunk->content_block->name,
                         .start_input = chunk->content_block->input};
      }
    } else if (type == "content_block_delta") {
      if (chunk->delta) return HandleDelta(*chunk->delta);
    } else if (type == "content_block_stop") {
      // With no tool open, the block that stopped was of another kind and there is nothing to
      // send.
      if (tool_) return CloseTool();
    } else if (type == "message_delta") {
      if (chunk->usage) MergeDeltaUsage(*chunk->usage);
    } else if (type == "message_stop") {
      return Step::kFinish;
    } else if (type == "error" || (type.empty() && chunk->has_error)) {
      // Also reached by a payload that has an error key but no type. The consumer gets the
      // service's message if one was extracted, otherwise the whole payload, and the finish still
      // follows.
      std::string text =
          options_.dialect == WireDialect::kAnthropic && !chunk->error_message.empty()
              ? std::move(chunk->error_message)
              : std::string(payload);
      SendFinal(StreamError{"", std::move(text)});
      return Step::kFinish;
    }
    return Step::kGoOn;
  }

  // message_delta's counts are the final ones where it has them; the input
  // and cache counts of message_start stay where it has none.
  void MergeDeltaUsage(const Usage& delta) {
    // Taken as it is, while the other counts replace the old ones only when above zero. Say
    // message_start gave input 100 and output 1, and the delta has output 40 and input 0: the
    // result is input 100 and output 40.
    usage_.output_tokens = delta.output_tokens;
    for (auto field : {&Usage::input_tokens, &Usage::cache_read_input_tokens,
                       &Usage::cache_creation_input_tokens, &Usage::prompt_cache_hit_tokens,
                       &Usage::prompt_cache_miss_tokens}) {
      if (delta.*field > 0) usage_.*field = delta.*field;
    }
    if (delta.wire != CacheWire::kNoCache) usage_.wire = delta.wire;
  }

  Step HandleDelta(WireDelta& delta) {
    if (delta.type == "text_delta") {
      return Send(TextDelta{std::move(delta.text)});
    }
    if (delta.type == "thinking_delta") {
      if (delta.thinking.empty()) return Step::kGoOn;
      return Send(ThinkingDelta{std::move(delta.thinking)});
    }
    // Pieces that arrive while no tool call is open are ignored.
    if (delta.type == "input_json_delta" && tool_) {
      // The size is tested before appending, so the last accepted piece may take the buffer past
      // the limit. Later pieces are dropped, and CloseTool then judges what was kept.
      if (tool_->buffer.size() < kMaxToolArguments) {
        tool_->buffer += delta.partial_json;
        tool_->got_piece = true;
      } else if (!tool_->truncated) {
        tool_->truncated = true;
        base::Log(options_.log_tag, "tool {} arguments exceeded 10MB, truncating", tool_->name);
      }
    }
    return Step::kGoOn;
  }

  Step CloseTool() {
    // Moving out of the optional leaves it engaged, so it needs the reset as well; otherwise the
    // next content_block_stop would send a second, emptied call.
    OpenTool tool = std::move(*tool_);
    tool_.reset();
    // Stays in place unless valid JSON was received, so the consumer always gets arguments that
    // parse.
    std::string arguments = "{}";
    if (!tool.got_piece && !tool.start_input.empty() && IsValidJson(tool.start_input)) {
      // Some gateways send the whole input with the block and no pieces.
      arguments = std::move(tool.start_input);
    } else if (tool.got_piece) {
      // Pieces are rarely valid JSON on their own, so the check waits for the joined text. A
      // buffer cut off at {"a": fails it and the call goes out with {}.
      if (IsValidJson(tool.buffer)) {
        arguments = std::move(tool.buffer);
      } else {
        base::Log(options_.log_tag,
                  "WARN tool {} arguments INVALID ({} bytes) — stream cut short (max_tokens?). "
                  "Falling back to {{}}{}",
                  base::Quote(tool.name), tool.buffer.size(),
                  options_.dialect == WireDialect::kDeepSeek ? "; tool may see empty args." : "");
      }
    }
    return Send(ToolCallBlock{
        .id = std::move(tool.id),
        .type = "function",
        .function = {.name = std::move(tool.name), .arguments = std::move(arguments)}});
  }

  // Deltas and tool calls: a done context ends the reader without a finish.
  Step Send(StreamEvent event) {
    return out_.Send(ctx_, std::move(event)) ? Step::kGoOn : Step::kAbandon;
  }

  // Errors and the finish: a done context only drops the event.
  void SendFinal(StreamEvent event) { (void)out_.Send(ctx_, std::move(event)); }

  // Run returns right after each call to this, so a stream has at most one finish. The model is
  // empty if no message_start named one.
  void Finish() {
    SendFinal(StreamFinish{.usage = usage_, .model = model_, .provider = options_.provider_name});
  }

  const base::Context& ctx_;
  StreamChan& out_;
  const StreamReaderOptions& options_;
  std::optional<OpenTool> tool_;
  Usage usage_;
  std::string model_;
};

}  // namespace

void ReadAnthropicStream(const base::Context& ctx, std::unique_ptr<ResponseBody> body,
                         StreamChan& out, const StreamReaderOptions& options) {
  // On every way out, exceptions included: the channel first, then the body.
  struct Closer {
    StreamChan& out;
    ResponseBody& body;
    // body is a parameter of the enclosing function and is destroyed after this local, so the
    // reference still holds when the destructor runs.
    ~Closer() {
      out.Close();
      body.Close();
    }
  } closer{out, *body};
  Reader(ctx, out, options).Run(*body);
}

EventStream StartAnthropicStream(const base::Context& ctx, std::unique_ptr<ResponseBody> body,
                                 StreamReaderOptions options) {
  // The lambda owns both the body and the options, which keeps the options alive while the Reader
  // refers to them. It is mutable because it moves the body out, so it can serve one run only.
  // Reading uses the context the stream passes in, not the one captured by the caller.
  return EventStream::Start(ctx, [body = std::move(body), options = std::move(options)](
                                     const base::Context& stream_ctx, StreamChan& out) mutable {
    ReadAnthropicStream(stream_ctx, std::move(body), out, options);
  });
}

}  // namespace quorel::provider
