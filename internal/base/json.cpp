#include "internal/base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "internal/base/text.h"

namespace quorel::base {
namespace {

using Json = nlohmann::json;

// Escape classes of the bytes of a string.
enum : uint8_t {
  kCopy = 0,    // written as it is
  kEscape = 1,  // an ASCII byte that needs an escape
  kLead = 2,    // starts a multi-byte character (or is invalid)
};

constexpr std::array<uint8_t, 256> MakeEscapes(bool html) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  if (html) {
    t['<'] = kEscape;
    t['>'] = kEscape;
    t['&'] = kEscape;
  }
  for (int c = 0x80; c < 0x100; ++c) t[c] = kLead;
  return t;
}

constexpr std::array<uint8_t, 256> kHtmlEscapes = MakeEscapes(true);
constexpr std::array<uint8_t, 256> kPlainEscapes = MakeEscapes(false);
constexpr char kHex[] = "0123456789abcdef";
constexpr int kMaxDepth = 10000;

// True when none of the eight bytes of `word` needs a look of its own:
// each is printable ASCII other than '"' and '\\' (nor <, > or & for HTML).
bool PlainWord(uint64_t word, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // A byte of zero, or below n, sets its high bit (exact for "any").
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  auto below = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  uint64_t hit =
      (word & kHigh) | below(word, 0x20) | zero(word ^ (kOnes * '"')) | zero(word ^ (kOnes * '\\'));
  if (html)
    hit |= zero(word ^ (kOnes * '<')) | zero(word ^ (kOnes * '>')) | zero(word ^ (kOnes * '&'));
  return hit == 0;
}

// The escape of an ASCII byte that needs one: '"', '\\', a control byte, or
// (for HTML) '<', '>' and '&'.
void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

// Texts at least this long are checked as UTF-8 as a whole first: valid
// text (nearly all) is then searched sixteen bytes at a time for the few
// bytes that need a look, whatever its language.
constexpr size_t kWholeCheckBytes = 256;

#if defined(__SSE2__)
// The first byte from `p` on that may need an escape in valid UTF-8: '"',
// '\\', a control byte, 0xE2 (which starts U+2028 and U+2029), and for HTML
// '<', '>' and '&'; `end` if none.
const char* NextToLookAt(const char* p, const char* end, bool html) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, e2));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(b, last_control), b));  // b <= 0x1F
    if (html) {
      hit = _mm_or_si128(hit,
                         _mm_or_si128(_mm_cmpeq_epi8(b, lt),
                                      _mm_or_si128(_mm_cmpeq_epi8(b, gt), _mm_cmpeq_epi8(b, amp))));
    }
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c == 0xE2 ||
        (html && (c == '<' || c == '>' || c == '&'))) {
      return p;
    }
  }
  return end;
}

// The body of a string of valid UTF-8: only ASCII escapes and the line and
// paragraph separators change.
void AppendValidUtf8(std::string& out, std::string_view s, bool html) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  while ((p = NextToLookAt(p, end, html)) != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0xE2) {
      // Line and paragraph separators end a line in JavaScript.
      if (end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
          (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
        out.append(run, static_cast<size_t>(p - run));
        out += static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
        run = p;
      } else {
        ++p;
      }
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    AppendEscape(out, c);
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
}
#endif

void AppendString(std::string& out, std::string_view s, const uint8_t* escapes) {
  // Room for the text at once, and a little for its escapes: a long one
  // copied in many runs (an HTML page between its quotes, a little longer
  // once escaped) would otherwise be moved again each time the output grows.
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out.push_back('"');
  const bool html = escapes == kHtmlEscapes.data();
#if defined(__SSE2__)
  if (s.size() >= kWholeCheckBytes && simdjson::validate_utf8(s.data(), s.size())) {
    AppendValidUtf8(out, s, html);
    out.push_back('"');
    return;
  }
#endif
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  while (p < end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (PlainWord(word, html)) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    const uint8_t cls = escapes[c];
    if (cls == kCopy) {
      ++p;
      continue;
    }
    if (cls == kLead) {
      // Two-byte characters (Cyrillic, Greek…) are valid as they stand.
      if (c >= 0xC2 && c <= 0xDF && end - p >= 2 &&
          (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
        p += 2;
        continue;
      }
      const DecodedRune d = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
      if (d.size > 1 && d.rune != 0x2028 && d.rune != 0x2029) {
        p += d.size;
        continue;
      }
      out.append(run, static_cast<size_t>(p - run));
      if (d.size > 1) {
        // Line and paragraph separators end a line in JavaScript.
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out += "\\ufffd";
      }
      p += d.size;
      run = p;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    AppendEscape(out, c);
    ++p;
    run = p;
  }
  out.append(run, static_cast<size_t>(p - run));
  out.push_back('"');
}

// Shortest text that reads back as `v`: plain between 1e-6 and 1e21, with an
// exponent outside ("1e+21", "1e-7"). `v` is finite.
void AppendDouble(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exponent && a >= 0x1p53) {
    // Whole numbers past 2^53: the fixed form would print every exact digit
    // (2^60 as "1152921504606846976"); the shortest digits padded with zeros
    // ("1152921504606847000") read back the same and match other writers.
    const auto [sci_end, sci_ec] =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(sci_end - buf));
    const size_t e = sci.find('e');
    int exp10 = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    const size_t sign = v < 0 ? 1 : 0;
    const size_t whole = static_cast<size_t>(exp10) + 1 + sign;
    if (digits.size() <= whole) {
      digits.append(whole - digits.size(), '0');
      out += digits;
      return;
    }
  }
  const auto [ptr, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(ptr - buf);
  // "e-07" -> "e-7"; large exponents never have a leading zero.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendBase64(std::string& out, const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    const char chunk[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                           kAlphabet[v & 63]};
    out.append(chunk, 4);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

std::string_view TrimJsonSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Deepest nesting of arrays and objects in `text` (strings skipped).
int NestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool IsHex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return false;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The UTF-16 unit of a "\uXXXX" escape starting at `at` (the backslash), or -1.
int EscapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u' || !IsHex4(text, at + 2)) {
    return -1;
  }
  int unit = 0;
  std::from_chars(text.data() + at + 2, text.data() + at + 6, unit, 16);
  return unit;
}

// `text` with every lone UTF-16 surrogate escape inside a string ("\ud83d"
// without its partner, as servers write when they cut a string inside an
// emoji or list a file name that is not UTF-8) made "\ufffd", so one bad
// character does not lose the whole answer. Same length; nullopt when there
// is nothing to repair.
std::optional<std::string> WithoutLoneSurrogates(std::string_view text) {
  std::optional<std::string> repaired;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // any other escape: skip the escaped character
      continue;
    }
    const int next = unit <= 0xDBFF ? EscapedUnit(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a proper pair
      continue;
    }
    if (!repaired) repaired.emplace(text);
    repaired->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return repaired;
}

// nlohmann's messages start with a tag like "[json.exception.parse_error.101] ".
std::string_view WithoutTag(std::string_view what) {
  if (!what.starts_with('[')) return what;
  const size_t end = what.find("] ");
  return end == std::string_view::npos ? what : what.substr(end + 2);
}

// "a string", "an object"... for messages about a value of the wrong type.
std::string_view KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      return "a discarded value";
    default:
      return "a number";
  }
}

std::string NumberText(const Json& v) {
  if (v.is_number_float()) return FormatJsonNumber(v.get<double>());
  return v.dump();
}

}  // namespace

// ---- JsonWriter ----

JsonWriter::JsonWriter(JsonOptions options)
    : options_(std::move(options)),
      escapes_(options_.escape_html ? kHtmlEscapes.data() : kPlainEscapes.data()) {}

void JsonWriter::Problem(std::string_view what) {
  if (problem_.empty()) problem_ = what;
}

void JsonWriter::NewLine(size_t depth) {
  out_.push_back('\n');
  out_ += options_.prefix;
  for (size_t i = 0; i < depth; ++i) out_ += options_.indent;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    if (!out_.empty()) Problem("more than one top-level value");
    return;
  }
  if (stack_.back().object) {
    // Keep the output valid: the value gets an empty key.
    Problem("value in an object without a key");
    Key("");
    after_key_ = false;
    return;
  }
  Frame& frame = stack_.back();
  if (frame.has_items) out_.push_back(',');
  frame.has_items = true;
  if (!options_.indent.empty()) NewLine(stack_.size());
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object) {
    Problem("key outside an object");
    return *this;
  }
  if (after_key_) {
    Problem("key without a value");
    out_ += "null";
  }
  Frame& frame = stack_.back();
  if (frame.has_items) out_.push_back(',');
  frame.has_items = true;
  if (!options_.indent.empty()) NewLine(stack_.size());
  AppendString(out_, key, escapes_);
  out_.push_back(':');
  if (!options_.indent.empty()) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  stack_.push_back({true, false});
  out_.push_back('{');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  stack_.push_back({false, false});
  out_.push_back('[');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (stack_.empty()) {
    Problem("end of an object that was not begun");
    return *this;
  }
  if (after_key_) {
    Problem("key without a value");
    out_ += "null";
    after_key_ = false;
  }
  const Frame frame = stack_.back();
  if (!frame.object) Problem("an array closed as an object");
  stack_.pop_back();
  if (frame.has_items && !options_.indent.empty()) NewLine(stack_.size());
  out_.push_back(frame.object ? '}' : ']');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (stack_.empty()) {
    Problem("end of an array that was not begun");
    return *this;
  }
  if (stack_.back().object) {
    Problem("an object closed as an array");
    return EndObject();
  }
  const Frame frame = stack_.back();
  stack_.pop_back();
  if (frame.has_items && !options_.indent.empty()) NewLine(stack_.size());
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, escapes_);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(ptr - buf));
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(ptr - buf));
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Problem(std::isnan(v) ? "unsupported value: NaN"
                          : (v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf"));
    out_ += "null";
    return *this;
  }
  AppendDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  const std::string_view value = TrimJsonSpace(json);
  if (value.empty()) return Null();
  // The parser takes a NUL byte for the end of its input, so a value with
  // junk after a NUL would pass as valid; JSON text never holds a raw NUL.
  bool valid = false;
  try {
    valid = value.find('\0') == std::string_view::npos && Json::accept(value.begin(), value.end());
  } catch (const Json::exception&) {
    valid = false;
  }
  if (!valid) return String(json);
  BeforeValue();
  out_.append(value);
  return *this;
}

JsonWriter& JsonWriter::Value(const Json& v) {
  WriteValue(v);
  return *this;
}

void JsonWriter::WriteValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      BeginObject();
      // The object's map keeps its keys sorted by bytes.
      for (const auto& [key, item] : *v.get_ptr<const Json::object_t*>()) {
        Key(key);
        WriteValue(item);
      }
      EndObject();
      return;
    case Json::value_t::array:
      BeginArray();
      for (const Json& item : *v.get_ptr<const Json::array_t*>()) WriteValue(item);
      EndArray();
      return;
    case Json::value_t::string:
      String(*v.get_ptr<const Json::string_t*>());
      return;
    case Json::value_t::boolean:
      Bool(*v.get_ptr<const Json::boolean_t*>());
      return;
    case Json::value_t::number_integer:
      Int(*v.get_ptr<const Json::number_integer_t*>());
      return;
    case Json::value_t::number_unsigned:
      Uint(*v.get_ptr<const Json::number_unsigned_t*>());
      return;
    case Json::value_t::number_float:
      Double(*v.get_ptr<const Json::number_float_t*>());
      return;
    case Json::value_t::binary:
      BeforeValue();
      AppendBase64(out_, *v.get_ptr<const Json::binary_t*>());
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
      Null();
      return;
  }
}

Result<> JsonWriter::status() const {
  if (!problem_.empty()) return Fail(kInvalidArgument, "json: {}", problem_);
  if (!stack_.empty() || after_key_) {
    return Fail(kInvalidArgument, "json: unfinished value ({} open)", stack_.size());
  }
  return Ok();
}

std::string JsonWriter::Take() {
  std::string out = std::move(out_);
  out_.clear();
  stack_.clear();
  after_key_ = false;
  problem_.clear();
  return out;
}

std::string FormatJsonNumber(double v) {
  std::string out;
  AppendDouble(out, v);
  return out;
}

std::string ToJson(const Json& v, const JsonOptions& options) {
  JsonWriter writer(options);
  writer.Value(v);
  return writer.Take();
}

Result<std::string_view> SanitizeJsonText(std::string_view text, std::string& storage) {
  if (!ValidUtf8(text)) {
    storage = ToValidUtf8(text);
    text = storage;
  }
  if (NestingDepth(text) > kMaxDepth) {
    return Fail(kInvalidArgument, "invalid JSON: nested deeper than {} levels", kMaxDepth);
  }
  if (text.find("\\u") != std::string_view::npos) {
    if (std::optional<std::string> repaired = WithoutLoneSurrogates(text)) {
      storage = *std::move(repaired);
      text = storage;
    }
  }
  return text;
}

Result<> ReadStringMember(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail("{}: not a string", key);
  out = it->get<std::string>();
  return Ok();
}

Result<Json> ParseJson(std::string_view text) {
  std::string storage;
  QUOREL_ASSIGN_OR_RETURN(std::string_view clean, SanitizeJsonText(text, storage));
  try {
    Json parsed = Json::parse(clean.begin(), clean.end());
    return Result<Json>(std::in_place, std::move(parsed));
  } catch (const Json::exception& e) {
    return Fail(kInvalidArgument, "invalid JSON: {}", WithoutTag(e.what()));
  }
}

// ---- ArgsDecoder ----

Result<ArgsDecoder> ArgsDecoder::Parse(std::string_view json) {
  // No arguments at all is an error (a tool would otherwise act on its
  // defaults, such as the workspace root); null stands for no fields.
  if (TrimJsonSpace(json).empty()) return Fail(kInvalidArgument, "invalid args: empty");
  Result<Json> parsed = ParseJson(json);
  if (!parsed) return Fail(kInvalidArgument, "invalid args: {}", parsed.error().What());
  if (parsed->is_null()) return ArgsDecoder(Json::object());
  if (!parsed->is_object()) {
    return Fail(kInvalidArgument, "invalid args: expected a JSON object, got {}", KindOf(*parsed));
  }
  return ArgsDecoder(std::move(*parsed));
}

const Json* ArgsDecoder::Find(std::string_view key) const {
  if (!root_.is_object()) return nullptr;  // moved from
  const auto& object = *root_.get_ptr<const Json::object_t*>();
  if (auto it = object.find(key); it != object.end()) return &it->second;
  for (const auto& [name, value] : object) {
    if (EqualFoldAscii(name, key)) return &value;
  }
  return nullptr;
}

Error ArgsDecoder::Mismatch(const Json& v, std::string_view field, std::string_view want) {
  return MakeError(kInvalidArgument, "invalid args: field {}: cannot use {} as {}", Quote(field),
                   KindOf(v), want);
}

Result<> ArgsDecoder::Decode(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Mismatch(v, field, "a string");
  out = *v.get_ptr<const Json::string_t*>();
  return Ok();
}

Result<> ArgsDecoder::Decode(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Mismatch(v, field, "a boolean");
  out = *v.get_ptr<const Json::boolean_t*>();
  return Ok();
}

Result<> ArgsDecoder::Decode(const Json& v, std::string_view field, double& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Mismatch(v, field, "a number");
  out = v.get<double>();
  return Ok();
}

Result<> ArgsDecoder::Decode(const Json& v, std::string_view, Json& out) {
  out = v;
  return Ok();
}

Result<> ArgsDecoder::DecodeInteger(const Json& v, std::string_view field, int64_t min,
                                    uint64_t max, bool is_signed, int64_t& as_signed,
                                    uint64_t& as_unsigned) {
  auto out_of_range = [&] {
    return MakeError(kInvalidArgument,
                     "invalid args: field {}: cannot use {} as an integer (out of range)",
                     Quote(field), NumberText(v));
  };
  if (v.is_number_unsigned()) {
    const uint64_t u = *v.get_ptr<const Json::number_unsigned_t*>();
    if (u > max) return out_of_range();
    as_unsigned = u;
    as_signed = static_cast<int64_t>(u);
    return Ok();
  }
  if (v.is_number_integer()) {
    const int64_t i = *v.get_ptr<const Json::number_integer_t*>();
    if (i < min || (i > 0 && static_cast<uint64_t>(i) > max)) return out_of_range();
    as_signed = i;
    as_unsigned = static_cast<uint64_t>(i);
    return Ok();
  }
  if (v.is_number_float()) {
    const double f = *v.get_ptr<const Json::number_float_t*>();
    if (!std::isfinite(f) || std::trunc(f) != f) {
      return MakeError(kInvalidArgument, "invalid args: field {}: cannot use {} as an integer",
                       Quote(field), NumberText(v));
    }
    // max + 1 is a power of two, exact as a double.
    const double limit = static_cast<double>(max / 2 + 1) * 2.0;
    if (f < static_cast<double>(min) || f >= limit) return out_of_range();
    if (is_signed) {
      as_signed = static_cast<int64_t>(f);
      as_unsigned = static_cast<uint64_t>(as_signed);
    } else {
      as_unsigned = static_cast<uint64_t>(f);
      as_signed = static_cast<int64_t>(as_unsigned);
    }
    return Ok();
  }
  return Mismatch(v, field, "an integer");
}

}  // namespace quorel::base
