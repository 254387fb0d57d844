/*
 * Translates between the program's chat types and the JSON of the chat-completions wire. On the
 * way in, OpenAIReplyFromJson walks the document through one small decoder per record, and the
 * first mismatch fails the whole reply; ConvertOpenAIResponse then maps the records to a
 * ChatResponse, with ToUsage handling the counts. On the way out, BuildOpenAIBody repairs the
 * history, renders the tools and writes the keys in a fixed order, taking each message's content
 * from OpenAIContent. Nothing is kept between calls.
 */
#include "internal/provider/openai_wire.h"

#include <algorithm>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/history.h"
#include "internal/provider/json_fields.h"
#include "internal/provider/raw_json.h"

namespace quorel::provider {

namespace jf = json_fields;

namespace {

// A count that the service leaves out stays 0. Values are stored as received, negative ones too;
// ToUsage is where they are raised to 0.
base::Result<OpenAIUsage> UsageFrom(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "usage";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  OpenAIUsage u;
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "prompt_tokens", u.prompt_tokens));
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "completion_tokens", u.completion_tokens));
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "total_tokens", u.total_tokens));
  QUOREL_RETURN_IF_ERROR(
      jf::ReadInt(j, kRecord, "prompt_cache_hit_tokens", u.prompt_cache_hit_tokens));
  QUOREL_RETURN_IF_ERROR(
      jf::ReadInt(j, kRecord, "prompt_cache_miss_tokens", u.prompt_cache_miss_tokens));
  // The one nested count. It lands beside the top-level hit and miss counts, and ToUsage chooses
  // between the two styles.
  if (const nlohmann::json* d = jf::Find(j, "prompt_tokens_details")) {
    QUOREL_RETURN_IF_ERROR(jf::ExpectObject(*d, "prompt_tokens_details"));
    QUOREL_RETURN_IF_ERROR(
        jf::ReadInt(*d, "prompt_tokens_details", "cached_tokens", u.cached_tokens));
  }
  return u;
}

// Serves whole calls and stream fragments alike, so an empty id or name is not an error here. The
// arguments stay text and are not parsed, because a fragment may hold only a part such as {"q":.
base::Result<OpenAIToolCall> ToolCallFrom(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "tool call";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  OpenAIToolCall call;
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "index", call.index));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "id", call.id));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "type", call.type));
  if (const nlohmann::json* f = jf::Find(j, "function")) {
    QUOREL_RETURN_IF_ERROR(jf::ExpectObject(*f, "function"));
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*f, "function", "name", call.name));
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*f, "function", "arguments", call.arguments));
  }
  return call;
}

// Decodes both "message" and "delta", which share one shape; `record` only names the source in
// error texts. One bad tool call fails the whole message.
base::Result<OpenAIMessage> MessageFrom(const nlohmann::json& j, std::string_view record) {
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, record));
  OpenAIMessage m;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, record, "role", m.role));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, record, "content", m.content));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, record, "reasoning_content", m.reasoning_content));
  if (const nlohmann::json* calls = jf::Find(j, "tool_calls")) {
    if (!calls->is_array())
      return jf::Mismatch(record, "tool_calls", jf::KindOf(*calls), "an array");
    for (const nlohmann::json& c : *calls) {
      QUOREL_ASSIGN_OR_RETURN(OpenAIToolCall call, ToolCallFrom(c));
      m.tool_calls.push_back(std::move(call));
    }
  }
  return m;
}

// A missing "delta" leaves the optional empty, which a stream reader can tell from a delta that is
// present but has no content. A missing "message" just leaves a blank record.
base::Result<OpenAIChoice> ChoiceFrom(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "choice";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  OpenAIChoice choice;
  if (const nlohmann::json* m = jf::Find(j, "message")) {
    QUOREL_ASSIGN_OR_RETURN(choice.message, MessageFrom(*m, "message"));
  }
  if (const nlohmann::json* d = jf::Find(j, "delta")) {
    QUOREL_ASSIGN_OR_RETURN(choice.delta, MessageFrom(*d, "delta"));
  }
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "finish_reason", choice.finish_reason));
  // Read for the type check alone: an index of the wrong type fails the choice, while the value
  // itself goes nowhere.
  int64_t index = 0;
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "index", index));
  return choice;
}

void WriteTextPart(base::JsonWriter& w, std::string_view text) {
  w.BeginObject().Field("type", "text").Field("text", text).EndObject();
}

void WriteImagePart(base::JsonWriter& w, std::string_view url) {
  w.BeginObject().Field("type", "image_url").Key("image_url");
  w.BeginObject().Field("url", url).EndObject();
  w.EndObject();
}

// {"name":..,"description":..,"parameters":..} of one tool.
base::Result<std::string> ToolFunction(const ToolDef& tool) {
  // The schema is inserted raw below, so invalid text would break the whole request body. It is
  // refused here with the tool's name in the error. An empty schema is allowed and leaves
  // "parameters" out.
  if (!tool.input_schema.empty() && !IsValidJson(tool.input_schema)) {
    return base::Fail("marshal tool {}: parameters are not valid JSON", tool.name);
  }
  base::JsonWriter w;
  w.BeginObject().Field("name", tool.name).Field("description", tool.description);
  if (!tool.input_schema.empty()) w.FieldRaw("parameters", CompactRawJson(tool.input_schema));
  w.EndObject();
  if (base::Result<> st = w.status(); !st) {
    return base::Fail("marshal tool {}: {}", tool.name, st.error().What());
  }
  return w.Take();
}

}  // namespace

Usage ToUsage(const OpenAIUsage& u) {
  // Counts below 0 from a service read as 0, so no cost or budget goes down.
  auto count = [](int64_t n) { return std::max<int64_t>(0, n); };
  Usage out;
  out.input_tokens = count(u.prompt_tokens);
  out.output_tokens = count(u.completion_tokens);
  // A hit count of 0 or less falls back to cached_tokens, and a negative value there ends up as 0.
  // With 40 hits and 1 cached token the result is 40.
  const int64_t hits =
      count(u.prompt_cache_hit_tokens > 0 ? u.prompt_cache_hit_tokens : u.cached_tokens);
  if (hits > 0) {
    out.prompt_cache_hit_tokens = hits;
    int64_t misses = count(u.prompt_cache_miss_tokens);
    // With no positive miss count the misses are derived: 100 prompt tokens and 30 hits give 70.
    // Hits above the prompt, such as 20 of 10, would give -10 and are raised to 0.
    if (misses == 0) misses = count(out.input_tokens - hits);
    out.prompt_cache_miss_tokens = misses;
    out.wire = CacheWire::kMissNamed;
  } else {
    // A miss count reported without hits is not passed on.
    out.wire = CacheWire::kNoCache;
  }
  return out;
}

// An empty or absent "choices" is no error, since a trailing usage chunk has none. Callers that
// need a choice must check for one before ConvertOpenAIResponse.
base::Result<OpenAIReply> OpenAIReplyFromJson(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "reply";
  if (!j.is_object()) return base::Fail("reply: not an object");
  OpenAIReply reply;
  if (const nlohmann::json* choices = jf::Find(j, "choices")) {
    if (!choices->is_array()) {
      return jf::Mismatch(kRecord, "choices", jf::KindOf(*choices), "an array");
    }
    for (const nlohmann::json& c : *choices) {
      QUOREL_ASSIGN_OR_RETURN(OpenAIChoice choice, ChoiceFrom(c));
      reply.choices.push_back(std::move(choice));
    }
  }
  if (const nlohmann::json* u = jf::Find(j, "usage")) {
    QUOREL_ASSIGN_OR_RETURN(reply.usage, UsageFrom(*u));
  }
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "model", reply.model));
  if (const nlohmann::json* e = jf::Find(j, "error")) {
    // Some services send the error as a bare string.
    if (e->is_string()) {
      reply.error_message = e->get<std::string>();
    } else {
      QUOREL_RETURN_IF_ERROR(jf::ExpectObject(*e, "error"));
      std::string message;
      // Read only so that a "type" that is not a string fails the decoding; the value is not kept.
      std::string type;
      QUOREL_RETURN_IF_ERROR(jf::ReadString(*e, "error", "message", message));
      QUOREL_RETURN_IF_ERROR(jf::ReadString(*e, "error", "type", type));
      // Without a message text the whole error object becomes the message, so the caller still
      // gets something to show.
      reply.error_message = message.empty() ? e->dump() : std::move(message);
    }
  }
  return reply;
}

// Uses the first choice and ignores further ones. Calling front() on an empty list is undefined
// behaviour, hence the caller's check.
ChatResponse ConvertOpenAIResponse(const OpenAIReply& reply, std::string provider_name) {
  ChatResponse out;
  const OpenAIMessage& m = reply.choices.front().message;
  out.message.role = m.role;
  out.message.content = m.content;
  out.message.reasoning_content = m.reasoning_content;
  for (const OpenAIToolCall& call : m.tool_calls) {
    out.message.tool_calls.push_back(
        ToolCall{.id = call.id,
                 .type = call.type,
                 .function = {.name = call.name, .arguments = call.arguments}});
  }
  out.model = reply.model;
  out.provider = std::move(provider_name);
  // A reply without "usage" leaves the response's default counts.
  if (reply.usage) out.usage = ToUsage(*reply.usage);
  return out;
}

// The data is appended as it stands, so it must already be base64 text.
std::string ImageDataURL(std::string_view mime, std::string_view data) {
  std::string url = "data:";
  url += mime.empty() ? std::string_view("image/png") : mime;
  url += ";base64,";
  url += data;
  return url;
}

// Returns JSON, not plain text: the caller has to write it with FieldRaw, or it would be quoted a
// second time.
std::string OpenAIContent(const Message& message) {
  std::vector<MessageImage> images = ImagesForRole(kOpenAITag, message.role, message.images);
  if (!images.empty()) {
    base::JsonWriter w;
    w.BeginArray();
    int parts = 0;
    for (const MessageImage& image : images) {
      // Images without data are skipped and not counted. If none is left, the unfinished array is
      // abandoned and the content becomes a plain string.
      if (image.data.empty()) continue;
      WriteImagePart(w, ImageDataURL(image.mime, image.data));
      ++parts;
    }
    if (parts > 0) {
      // Trimming only decides whether there is text to send. The part carries the original, so "
      // look " keeps its spaces while "   " adds no part.
      if (!base::TrimSpace(message.content).empty()) WriteTextPart(w, message.content);
      w.EndArray();
      // A writer failure does not fail the request: it is logged, and the message goes out with
      // its text alone.
      if (base::Result<> st = w.status(); st) return w.Take();
      base::Log(kOpenAITag,
                "WARN: не удалось собрать мультимодальный content ({}) — уходит только текст",
                w.status().error().What());
    }
  }
  base::JsonWriter text;
  text.String(message.content);
  return text.Take();
}

base::Result<std::string> BuildOpenAIBody(const ChatRequest& request,
                                          const OpenAIBodyOptions& options) {
  // Repair works on a separate list and can make it longer: an assistant call without a result
  // gets a tool message with the same id.
  std::vector<Message> messages = RepairToolPairing(request.messages);

  // Tools are rendered before the body is begun, so a bad schema returns its error before anything
  // is written.
  std::vector<std::string> tools;
  tools.reserve(request.tools.size());
  for (const ToolDef& tool : request.tools) {
    QUOREL_ASSIGN_OR_RETURN(std::string function, ToolFunction(tool));
    tools.push_back(std::move(function));
  }

  base::JsonWriter w;
  w.BeginObject();
  w.Field("model", request.model.empty() ? options.default_model : request.model);
  w.Key("messages").BeginArray();
  if (!request.system.empty()) {
    w.BeginObject().Field("role", "system").Field("content", request.system).EndObject();
  }
  for (const Message& m : messages) {
    w.BeginObject();
    w.Field("role", m.role);
    w.FieldRaw("content", OpenAIContent(m));
    if (!m.reasoning_content.empty()) w.Field("reasoning_content", m.reasoning_content);
    if (!m.tool_calls.empty()) {
      w.Key("tool_calls").BeginArray();
      for (const ToolCall& call : m.tool_calls) {
        // Every call goes out with index 0 and type "function", whatever call.type holds.
        w.BeginObject().Field("index", 0).Field("id", call.id).Field("type", "function");
        w.Key("function").BeginObject();
        // The arguments are written as a JSON string, not as an object: {"path":"a"} becomes
        // "{\"path\":\"a\"}".
        w.Field("name", call.function.name).Field("arguments", call.function.arguments);
        w.EndObject().EndObject();
      }
      w.EndArray();
    }
    if (!m.tool_call_id.empty()) w.Field("tool_call_id", m.tool_call_id);
    if (!m.name.empty()) w.Field("name", m.name);
    w.EndObject();
  }
  w.EndArray();
  if (!tools.empty()) {
    w.Key("tools").BeginArray();
    for (const std::string& function : tools) {
      w.BeginObject().Field("type", "function").FieldRaw("function", function).EndObject();
    }
    w.EndArray();
  }
  // Only exactly 0 is replaced by the default; other values go out unchanged.
  w.Field("max_tokens", request.max_tokens != 0 ? request.max_tokens : kOpenAIDefaultMaxTokens);
  if (!options.omit_temperature) {
    w.Field("temperature",
            request.temperature != 0 ? request.temperature : kOpenAIDefaultTemperature);
  }
  w.Field("stream", options.stream);
  if (options.include_usage) {
    w.Key("stream_options").BeginObject().Field("include_usage", true).EndObject();
  }
  w.EndObject();
  // The writer is asked once for the whole body, so this check must come before Take.
  QUOREL_RETURN_IF_ERROR(w.status());
  return w.Take();
}

}  // namespace quorel::provider
