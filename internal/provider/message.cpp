/*
 * Holds the value operations of a message and moves it to and from its stored JSON form. The
 * writers emit keys in a fixed order and mostly leave out empty fields; the readers leave a field
 * at its default when its key is missing, so the two sides fit together. The readers are templates
 * shared by the sorted and the key-ordered JSON types, with thin public overloads at the end.
 * History text takes a scan first and falls back to a full parse.
 */
#include "internal/provider/message.h"

#include <cstddef>
#include <utility>

#include "internal/provider/json_fields.h"
#include "internal/provider/message_scan.h"
#include "internal/provider/raw_json.h"

namespace quorel::provider {

namespace jf = json_fields;

// The estimate depends on nothing but three byte lengths, so those lengths are enough to tell
// whether the memo still holds, even if the text was edited. Ten bytes of content alone give 10 /
// 4 + 1 = 3.
int64_t Message::EstimatedTokens() {
  const auto content_len = static_cast<int64_t>(content.size());
  const auto reasoning_len = static_cast<int64_t>(reasoning_content.size());
  int64_t tool_args_len = 0;
  for (const ToolCall& call : tool_calls) {
    tool_args_len += static_cast<int64_t>(call.function.arguments.size());
  }
  // Any text gives at least 1, so a zero here means there is no memo yet.
  if (cached_tokens > 0 && cached_content_len == content_len &&
      cached_reasoning_len == reasoning_len && cached_tool_args_len == tool_args_len) {
    return cached_tokens;
  }
  const int64_t n = content_len + reasoning_len + tool_args_len;
  if (n == 0) {
    // The stored lengths may stay stale, because a zero count makes the next call compute afresh.
    cached_tokens = 0;
    return 0;
  }
  cached_tokens = n / 4 + 1;
  cached_content_len = content_len;
  cached_reasoning_len = reasoning_len;
  cached_tool_args_len = tool_args_len;
  return cached_tokens;
}

// Fields are listed by hand to leave the memos out. A new data field must be added here, or
// AssignMessages would take messages that differ in it for equal and keep the old value.
bool Message::operator==(const Message& other) const {
  return role == other.role && content == other.content &&
         reasoning_content == other.reasoning_content && images == other.images &&
         signature == other.signature && tool_call_id == other.tool_call_id &&
         tool_calls == other.tool_calls && name == other.name && denied == other.denied &&
         internal == other.internal && figures == other.figures;
}

// Works by position: with five messages in `to` and seven in `from`, five are compared and two
// appended. A message inserted at the front therefore makes nearly all later positions differ and
// be copied.
void AssignMessages(std::vector<Message>& to, const std::vector<Message>& from) {
  if (&to == &from) return;
  // Shrinking first keeps the index below within both vectors.
  if (to.size() > from.size()) to.resize(from.size());
  const size_t kept = to.size();
  for (size_t i = 0; i < kept; ++i) {
    // An equal message is left alone and keeps its own memos, which stay valid because its texts
    // are the same.
    if (!(to[i] == from[i])) to[i] = from[i];
  }
  to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(kept), from.end());
}

// ---- writing ----

void WriteJson(base::JsonWriter& w, const MessageImage& image) {
  w.BeginObject();
  if (!image.mime.empty()) w.Field("mime", image.mime);
  w.Field("data", image.data);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ToolCall& call) {
  w.BeginObject();
  w.Field("id", call.id);
  w.Field("type", call.type);
  w.Key("function").BeginObject();
  w.Field("name", call.function.name);
  // Written raw, so the arguments become a JSON value and not a quoted string; ReadToolCall turns
  // that value back into text.
  w.FieldRaw("arguments", CompactRawJson(call.function.arguments));
  w.EndObject();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ToolDenied& denied) {
  w.BeginObject();
  if (!denied.tool.empty()) w.Field("tool", denied.tool);
  if (!denied.reason.empty()) w.Field("reason", denied.reason);
  if (!denied.path.empty()) w.Field("path", denied.path);
  if (!denied.detail.empty()) w.Field("detail", denied.detail);
  w.EndObject();
}

// Role and content are written even when empty. Images are left out, so a message that had some
// does not compare equal to itself after being stored and read back.
void WriteJson(base::JsonWriter& w, const Message& m) {
  w.BeginObject();
  w.Field("role", m.role);
  w.Field("content", m.content);
  if (!m.reasoning_content.empty()) w.Field("reasoning_content", m.reasoning_content);
  if (!m.signature.empty()) w.Field("signature", m.signature);
  if (!m.tool_call_id.empty()) w.Field("tool_call_id", m.tool_call_id);
  if (!m.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const ToolCall& call : m.tool_calls) WriteJson(w, call);
    w.EndArray();
  }
  if (!m.name.empty()) w.Field("name", m.name);
  // Tests whether a denial is present, not whether it has text: one with four empty fields is
  // written as an empty object and reads back as present.
  if (m.denied) {
    w.Key("denied");
    WriteJson(w, *m.denied);
  }
  if (m.internal) w.Field("internal", true);
  if (m.figures) {
    // Either count being nonzero writes both, so 0 input and 5 output tokens keep their explicit
    // zero. Figures that are all zero leave no key and read back as none.
    if (m.figures->input_tokens != 0 || m.figures->output_tokens != 0) {
      w.Key("usage").BeginObject();
      w.Field("input_tokens", m.figures->input_tokens);
      w.Field("output_tokens", m.figures->output_tokens);
      w.EndObject();
    }
    if (m.figures->elapsed_ms > 0) w.Field("elapsed_ms", m.figures->elapsed_ms);
    if (m.figures->cost > 0) w.Field("cost", m.figures->cost);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const std::vector<Message>& messages) {
  w.BeginArray();
  for (const Message& m : messages) WriteJson(w, m);
  w.EndArray();
}

std::string ToJson(const Message& message) {
  base::JsonWriter w;
  WriteJson(w, message);
  return w.Take();
}

std::string ToJson(const std::vector<Message>& messages) {
  base::JsonWriter w;
  WriteJson(w, messages);
  return w.Take();
}

// ---- reading ----

namespace {

template <class J>
base::Result<MessageImage> ReadImage(const J& j) {
  constexpr std::string_view kRecord = "message image";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  MessageImage image;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "mime", image.mime));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "data", image.data));
  return image;
}

// A missing or null "function" leaves name and arguments empty without an error; a function of
// another type, such as a string, fails.
template <class J>
base::Result<ToolCall> ReadToolCall(const J& j) {
  constexpr std::string_view kRecord = "tool call";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  ToolCall call;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "id", call.id));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "type", call.type));
  if (const J* fn = jf::Find(j, "function")) {
    constexpr std::string_view kFunction = "tool call function";
    QUOREL_RETURN_IF_ERROR(jf::ExpectObject(*fn, kFunction));
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*fn, kFunction, "name", call.function.name));
    // Key order follows the JSON type passed in: {"b":1,"a":2} comes out with "a" first from
    // nlohmann::json and unchanged from ordered_json.
    jf::ReadRaw(*fn, "arguments", call.function.arguments);
  }
  return call;
}

template <class J>
base::Result<ToolDenied> ReadDenied(const J& j) {
  constexpr std::string_view kRecord = "tool denial";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  ToolDenied d;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "tool", d.tool));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "reason", d.reason));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "path", d.path));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "detail", d.detail));
  return d;
}

// Stops at the first field of a wrong type and returns its error, so a caller gets a whole message
// or none. A null value passes as an object and gives a default message.
template <class J>
base::Result<Message> ReadMessage(const J& j) {
  constexpr std::string_view kRecord = "message";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  Message m;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "role", m.role));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "content", m.content));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "reasoning_content", m.reasoning_content));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "signature", m.signature));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "tool_call_id", m.tool_call_id));
  if (const J* calls = jf::Find(j, "tool_calls")) {
    if (!calls->is_array())
      return jf::Mismatch(kRecord, "tool_calls", jf::KindOf(*calls), "an array");
    m.tool_calls.reserve(calls->size());
    for (const J& c : *calls) {
      QUOREL_ASSIGN_OR_RETURN(ToolCall call, ReadToolCall(c));
      m.tool_calls.push_back(std::move(call));
    }
  }
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "name", m.name));
  // Null leaves the optional empty, while an empty object makes a denial with empty fields.
  if (const J* denied = jf::Find(j, "denied")) {
    QUOREL_ASSIGN_OR_RETURN(m.denied, ReadDenied(*denied));
  }
  QUOREL_RETURN_IF_ERROR(jf::ReadBool(j, kRecord, "internal", m.internal));
  // An answer's figures: any of the three keys makes them.
  AnswerFigures f;
  // Records that a key was present, since the values cannot tell: an explicit cost of 0 still
  // makes figures.
  bool any = false;
  if (const J* usage = jf::Find(j, "usage")) {
    constexpr std::string_view kUsage = "answer usage";
    QUOREL_RETURN_IF_ERROR(jf::ExpectObject(*usage, kUsage));
    QUOREL_RETURN_IF_ERROR(jf::ReadInt(*usage, kUsage, "input_tokens", f.input_tokens));
    QUOREL_RETURN_IF_ERROR(jf::ReadInt(*usage, kUsage, "output_tokens", f.output_tokens));
    any = true;
  }
  // ReadInt also succeeds when the key is missing, so presence has to be tested separately.
  if (jf::Find(j, "elapsed_ms") != nullptr) {
    QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "elapsed_ms", f.elapsed_ms));
    any = true;
  }
  if (jf::Find(j, "cost") != nullptr) {
    // Takes whole numbers too, so a cost of 1 reads as 1.0; elapsed_ms above must be a whole
    // number.
    QUOREL_RETURN_IF_ERROR(jf::ReadDouble(j, kRecord, "cost", f.cost));
    any = true;
  }
  if (any) m.figures = f;
  return m;
}

template <class J>
base::Result<std::vector<Message>> ReadMessages(const J& j) {
  std::vector<Message> out;
  if (j.is_null()) return out;
  if (!j.is_array()) {
    return base::Fail(base::kInvalidArgument, "messages: cannot use {} as an array", jf::KindOf(j));
  }
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    auto m = ReadMessage(j[i]);
    // Adds the position to the error, so a fault in the third message is reported under
    // messages[2]. One bad message fails the whole list.
    if (!m) return m.error().Wrap(fmt::format("messages[{}]", i));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

base::Result<MessageImage> MessageImageFromJson(const nlohmann::json& j) { return ReadImage(j); }
base::Result<ToolCall> ToolCallFromJson(const nlohmann::json& j) { return ReadToolCall(j); }
base::Result<ToolCall> ToolCallFromJson(const nlohmann::ordered_json& j) { return ReadToolCall(j); }
base::Result<ToolDenied> ToolDeniedFromJson(const nlohmann::json& j) { return ReadDenied(j); }
base::Result<Message> MessageFromJson(const nlohmann::json& j) { return ReadMessage(j); }
base::Result<Message> MessageFromJson(const nlohmann::ordered_json& j) { return ReadMessage(j); }
base::Result<std::vector<Message>> MessagesFromJson(const nlohmann::json& j) {
  return ReadMessages(j);
}
base::Result<std::vector<Message>> MessagesFromJson(const nlohmann::ordered_json& j) {
  return ReadMessages(j);
}

// The fast route is the scan, whose result is returned as it is without passing through
// ReadMessage. No result from it is not yet an error: the full parse then decides and supplies the
// error text.
base::Result<std::vector<Message>> MessagesFromJson(std::string_view text) {
  // Declared out here because the repaired view may point into it and is used until the parse is
  // done.
  std::string storage;
  QUOREL_ASSIGN_OR_RETURN(std::string_view repaired, base::SanitizeJsonText(text, storage));
  if (std::optional<std::vector<Message>> scanned = ScanMessages(repaired)) {
    return std::move(*scanned);
  }
  // The ordered parse keeps tool arguments as they were written.
  QUOREL_ASSIGN_OR_RETURN(nlohmann::ordered_json parsed, ParseOrderedJson(repaired));
  return ReadMessages(parsed);
}

}  // namespace quorel::provider
