#pragma once
// JSON: the one writer (declared key order, sorted map keys, HTML-safe escapes,
// numbers like 1 not 1.0, raw JSON embedded), parsing into nlohmann::json, and
// the strict decoder of tool arguments. Objects are not thread-safe.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace quorel::base {

struct JsonOptions {
  // Write <, > and & as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // With a non-empty indent, each element starts on a new line that begins
  // with `prefix` and one copy of `indent` per level; empty objects and arrays
  // stay "{}" and "[]", and a key is followed by ": ".
  std::string prefix{};
  std::string indent{};
};

// Builds one JSON text incrementally:
//
//   JsonWriter w;
//   w.BeginObject().Field("role", "user").Field("tokens", 12).EndObject();
//   std::string text = w.Take();  // {"role":"user","tokens":12}
//
// Keys are written in the order given; objects from nlohmann values with their
// keys sorted by bytes. Strings: \" \\ \b \f \n \r \t, other control
// characters as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, < > & escaped
// unless escape_html is off, and each byte that is not valid UTF-8 as \ufffd.
// Numbers: integers exactly; doubles in the shortest form that reads back the
// same, plain for 1e-6 <= |x| < 1e21 (1, 1.5, -0, 0.1) and with an exponent
// otherwise (1e+21, 1e-7).
//
// The writer never fails half-way: a NaN or infinity is written as null and
// remembered in status(), as is a call out of place (a value in an object
// without its key, an unbalanced End...), which is mended where it can be so
// the text stays valid JSON (a second top-level value cannot be).
class JsonWriter {
 public:
  explicit JsonWriter(JsonOptions options = {});

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Embeds an already encoded JSON value. Valid JSON goes in unchanged apart
  // from surrounding white space (also when indenting: it keeps its own
  // layout); empty or blank text is null; anything else is written as a JSON
  // string holding that text, so the output stays valid.
  JsonWriter& Raw(std::string_view json);
  // A parsed or built value; object keys come out sorted.
  JsonWriter& Value(const nlohmann::json& v);

  // Key(key) followed by the value written by its type: bool, integers,
  // floating point, text (std::string, std::string_view, const char*),
  // nlohmann::json, std::nullopt / std::optional<T> (null when empty).
  template <class T>
  JsonWriter& Field(std::string_view key, const T& value) {
    Key(key);
    return Write(value);
  }
  // Key(key) followed by Raw(json).
  JsonWriter& FieldRaw(std::string_view key, std::string_view json) {
    Key(key);
    return Raw(json);
  }

  // Ok, or the first problem met, or an unclosed object or array.
  Result<> status() const;
  const std::string& str() const { return out_; }
  // Hands over the text and leaves the writer empty.
  std::string Take();
  void Reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  template <class T>
  JsonWriter& Write(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return Bool(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return Int(value);
    } else if constexpr (std::is_integral_v<T>) {
      return Uint(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      return Double(value);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      return Value(value);
    } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
      return Null();
    } else if constexpr (requires {
                           value.has_value();
                           *value;
                         }) {
      return value.has_value() ? Write(*value) : Null();
    } else if constexpr (std::is_pointer_v<T>) {
      static_assert(std::is_convertible_v<T, std::string_view>, "no JSON form for this type");
      return value == nullptr ? Null() : String(std::string_view(value));
    } else {
      static_assert(std::is_convertible_v<const T&, std::string_view>,
                    "no JSON form for this type");
      return String(std::string_view(value));
    }
  }

  void BeforeValue();
  void NewLine(size_t depth);
  void Problem(std::string_view what);
  void WriteValue(const nlohmann::json& v);

  struct Frame {
    bool object;
    bool has_items;
  };

  JsonOptions options_;
  const uint8_t* escapes_;  // per-byte escape classes for escape_html
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::string problem_;  // the first problem met; empty when none
};

// Go-compatible text of a double as the writer puts it (no NaN or infinity).
std::string FormatJsonNumber(double v);

// `v` as JSON text with the writer's rules; a NaN or infinity inside becomes null.
std::string ToJson(const nlohmann::json& v, const JsonOptions& options = {});

// Parses one JSON value. Bytes that are not valid UTF-8, and escapes of lone
// UTF-16 surrogates ("\ud83d" without its partner), are read as U+FFFD;
// nesting deeper than 10000 levels is refused. Errors begin "invalid JSON: ".
Result<nlohmann::json> ParseJson(std::string_view text);

// Reads the member `key` of `obj` into `out` when it is text; a missing or null
// member leaves `out` as it is, any other type fails "<key>: not a string".
Result<> ReadStringMember(const nlohmann::json& obj, const char* key, std::string& out);

// The text a JSON reader of outside input should parse, repaired as ParseJson
// does (in `storage` when anything changed) and checked for nesting; for
// readers that need another JSON type than nlohmann::json.
Result<std::string_view> SanitizeJsonText(std::string_view text, std::string& storage);

// Strict reading of a tool call's arguments (a JSON object). Keys match
// without regard to ASCII case, an exact match winning; unknown keys are
// ignored. Every error reads "invalid args: " and names the field:
//   invalid args: field "limit": cannot use 1.5 as an integer
//
//   QUOREL_ASSIGN_OR_RETURN(ArgsDecoder args, ArgsDecoder::Parse(json));
//   std::string path;
//   int limit = 100;
//   QUOREL_RETURN_IF_ERROR(args.Get("path", path));
//   QUOREL_RETURN_IF_ERROR(args.Get("limit", limit));
class ArgsDecoder {
 public:
  // The top level must be an object; null counts as {}, empty or blank text
  // is an error ("invalid args: empty").
  static Result<ArgsDecoder> Parse(std::string_view json);

  // Whether the key is present (null counts as present).
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // Reads the key into `out`. An absent key or null leaves `out` as it was
  // (its zero value when freshly made), except that std::optional becomes
  // nullopt, a vector becomes empty and nlohmann::json becomes null on null.
  // Supported: std::string, bool, integer types (whole numbers in range only;
  // 1.0 and 1e3 are whole, 1.5 is not), double, std::vector<T>,
  // std::optional<T> and nlohmann::json (any value).
  template <class T>
  Result<> Get(std::string_view key, T& out) const {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) {
      if constexpr (IsOptional<T>::value) out.reset();
      return Ok();
    }
    return Decode(*v, key, out);
  }

  const nlohmann::json& object() const { return root_; }

 private:
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  explicit ArgsDecoder(nlohmann::json root) : root_(std::move(root)) {}
  const nlohmann::json* Find(std::string_view key) const;

  static Result<> Decode(const nlohmann::json& v, std::string_view field, std::string& out);
  static Result<> Decode(const nlohmann::json& v, std::string_view field, bool& out);
  static Result<> Decode(const nlohmann::json& v, std::string_view field, double& out);
  static Result<> Decode(const nlohmann::json& v, std::string_view field, nlohmann::json& out);
  // Whole numbers within [min, max] for the integer fields.
  static Result<> DecodeInteger(const nlohmann::json& v, std::string_view field, int64_t min,
                                uint64_t max, bool is_signed, int64_t& as_signed,
                                uint64_t& as_unsigned);
  static Error Mismatch(const nlohmann::json& v, std::string_view field, std::string_view want);

  template <std::integral T>
  requires(!std::is_same_v<T, bool>) static Result<> Decode(const nlohmann::json& v,
                                                            std::string_view field, T& out) {
    if (v.is_null()) return Ok();
    int64_t as_signed = 0;
    uint64_t as_unsigned = 0;
    QUOREL_RETURN_IF_ERROR(DecodeInteger(v, field,
                                         static_cast<int64_t>(std::numeric_limits<T>::min()),
                                         static_cast<uint64_t>(std::numeric_limits<T>::max()),
                                         std::is_signed_v<T>, as_signed, as_unsigned));
    out = std::is_signed_v<T> ? static_cast<T>(as_signed) : static_cast<T>(as_unsigned);
    return Ok();
  }

  template <class T>
  static Result<> Decode(const nlohmann::json& v, std::string_view field, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    T value{};
    QUOREL_RETURN_IF_ERROR(Decode(v, field, value));
    out = std::move(value);
    return Ok();
  }

  template <class T>
  static Result<> Decode(const nlohmann::json& v, std::string_view field, std::vector<T>& out) {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (!v.is_array()) return Mismatch(v, field, "an array");
    std::vector<T> items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      T item{};
      QUOREL_RETURN_IF_ERROR(Decode(v[i], fmt::format("{}[{}]", field, i), item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return Ok();
  }

  nlohmann::json root_;
};

}  // namespace quorel::base
