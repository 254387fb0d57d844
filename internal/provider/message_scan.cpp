#include "internal/provider/message_scan.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace quorel::provider {

namespace {

namespace od = simdjson::ondemand;

// Every reader below follows the general reader's rules: for a key given
// twice the last value counts, null or a missing key leaves the field empty,
// unknown keys are skipped. A false return means "decline".

bool IsNull(od::value& v, bool& null) {
  od::json_type t;
  if (v.type().get(t)) return false;
  null = t == od::json_type::null;
  return true;
}

bool ReadString(od::value& v, std::string& out) {
  bool null = false;
  if (!IsNull(v, null)) return false;
  if (null) {
    out.clear();
    return true;
  }
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool ReadBool(od::value& v, bool& out) {
  bool null = false;
  if (!IsNull(v, null)) return false;
  if (null) {
    out = false;
    return true;
  }
  return !v.get_bool().get(out);
}

// A JSON value kept as compact text, exactly as the general reader dumps it.
bool ReadRaw(od::value& v, std::string& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  std::string_view raw;
  switch (t) {
    case od::json_type::null:
      out.clear();
      return true;
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o) || o.raw_json().get(raw)) return false;
      break;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a) || a.raw_json().get(raw)) return false;
      break;
    }
    default:
      raw = v.raw_json_token();
  }
  try {
    out = nlohmann::ordered_json::parse(raw).dump(-1, ' ', false,
                                                 nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception&) {
    return false;
  }
  return true;
}

// Calls `field(key, value)` for each member of an object (null counts as an
// empty one); `field` returns false to decline.
template <class F>
bool EachField(od::value& v, F&& field) {
  bool null = false;
  if (!IsNull(v, null)) return false;
  if (null) return true;
  od::object o;
  if (v.get_object().get(o)) return false;
  for (auto member : o) {
    if (member.error()) return false;
    od::field f = std::move(member.value_unsafe());
    std::string_view key;
    if (f.unescaped_key().get(key)) return false;
    // The key lives in the parser's scratch space: keep a copy while the value is read.
    const std::string k(key);
    od::value value = f.value();
    if (!field(k, value)) return false;
  }
  return true;
}

template <class F>
bool EachElement(od::value& v, F&& element) {
  od::array a;
  if (v.get_array().get(a)) return false;
  for (auto item : a) {
    od::value value;
    if (item.get(value)) return false;
    if (!element(value)) return false;
  }
  return true;
}

bool ReadToolCall(od::value& v, ToolCall& call) {
  return EachField(v, [&](std::string_view key, od::value& value) {
    if (key == "id") return ReadString(value, call.id);
    if (key == "type") return ReadString(value, call.type);
    if (key == "function") {
      call.function = {};
      return EachField(value, [&](std::string_view k, od::value& fv) {
        if (k == "name") return ReadString(fv, call.function.name);
        if (k == "arguments") return ReadRaw(fv, call.function.arguments);
        return true;
      });
    }
    return true;
  });
}

bool ReadDenied(od::value& v, std::optional<ToolDenied>& out) {
  bool null = false;
  if (!IsNull(v, null)) return false;
  if (null) {
    out.reset();
    return true;
  }
  ToolDenied d;
  const bool ok = EachField(v, [&](std::string_view key, od::value& value) {
    if (key == "tool") return ReadString(value, d.tool);
    if (key == "reason") return ReadString(value, d.reason);
    if (key == "path") return ReadString(value, d.path);
    if (key == "detail") return ReadString(value, d.detail);
    return true;
  });
  if (ok) out = std::move(d);
  return ok;
}

// Whole numbers that fit an int64_t; null leaves `out` as it is and `seen`
// unset. Anything else declines (the general reader names the error).
bool ReadInt(od::value& v, int64_t& out, bool& seen) {
  bool null = false;
  if (!IsNull(v, null)) return false;
  if (null) return true;
  od::number_type t;
  if (v.get_number_type().get(t) || t != od::number_type::signed_integer) return false;
  seen = true;
  return !v.get_int64().get(out);
}

bool ReadDouble(od::value& v, double& out, bool& seen) {
  bool null = false;
  if (!IsNull(v, null)) return false;
  if (null) return true;
  seen = true;
  return !v.get_double().get(out);
}

// Declines a key met a second time: a later null would have to undo an
// earlier value, which the general reader does.
bool Once(bool& met) { return !std::exchange(met, true); }

bool ReadMessage(od::value& v, Message& m) {
  // An answer's figures, kept aside while their keys come in any order.
  AnswerFigures f;
  bool any = false;
  bool met_usage = false, met_elapsed = false, met_cost = false;
  const bool ok = EachField(v, [&](std::string_view key, od::value& value) {
    if (key == "usage") {
      if (!Once(met_usage)) return false;
      bool null = false;
      if (!IsNull(value, null)) return false;
      if (null) return true;
      any = true;
      bool met_in = false, met_out = false, seen = false;
      return EachField(value, [&](std::string_view k, od::value& uv) {
        if (k == "input_tokens") return Once(met_in) && ReadInt(uv, f.input_tokens, seen);
        if (k == "output_tokens") return Once(met_out) && ReadInt(uv, f.output_tokens, seen);
        return true;
      });
    }
    if (key == "elapsed_ms") return Once(met_elapsed) && ReadInt(value, f.elapsed_ms, any);
    if (key == "cost") return Once(met_cost) && ReadDouble(value, f.cost, any);
    if (key == "role") return ReadString(value, m.role);
    if (key == "content") return ReadString(value, m.content);
    if (key == "reasoning_content") return ReadString(value, m.reasoning_content);
    if (key == "signature") return ReadString(value, m.signature);
    if (key == "tool_call_id") return ReadString(value, m.tool_call_id);
    if (key == "name") return ReadString(value, m.name);
    if (key == "internal") return ReadBool(value, m.internal);
    if (key == "denied") return ReadDenied(value, m.denied);
    if (key == "tool_calls") {
      m.tool_calls.clear();
      bool null = false;
      if (!IsNull(value, null)) return false;
      if (null) return true;
      return EachElement(value, [&](od::value& c) {
        ToolCall call;
        if (!ReadToolCall(c, call)) return false;
        m.tool_calls.push_back(std::move(call));
        return true;
      });
    }
    return true;
  });
  if (ok && any) m.figures = f;
  return ok;
}

}  // namespace

std::optional<std::vector<Message>> ScanMessages(std::string_view text) {
  // A parser keeps its buffers for the next text: reuse one per thread for
  // ordinary histories, and let a very long one's buffers go with the call.
  constexpr size_t kReusedUpTo = size_t{8} << 20;
  thread_local od::parser reused;
  od::parser own;
  od::parser& parser = text.size() <= kReusedUpTo ? reused : own;
  const simdjson::padded_string padded(text);
  od::document doc;
  od::array messages;
  // A history that is not an array (null included) is left to the general reader.
  if (parser.iterate(padded).get(doc) || doc.get_array().get(messages)) return std::nullopt;
  std::vector<Message> out;
  for (auto item : messages) {
    od::value v;
    Message m;
    if (item.get(v) || !ReadMessage(v, m)) return std::nullopt;
    out.push_back(std::move(m));
  }
  // Only the end of the text may follow the array.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  return out;
}

}  // namespace quorel::provider
