/*
 * Reduces diagnostic entries to a bounded, redacted form and derives codes, file names, JSON and
 * size estimates from them. In SanitizeEntry the code goes through redaction and then
 * SanitizeCode, the message through a redaction with a length limit, and the metadata through
 * redaction and then BoundMeta. ArtifactFileName applies SanitizeCode itself, so a raw code cannot
 * put a path separator into the name. The functions keep no state between calls.
 */
#include "internal/diag/entry.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/redact/json.h"
#include "internal/redact/redact.h"

namespace quorel::diag {
namespace {

bool SafeCodeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Length of the valid UTF-8 character at s[i], or 1 for a byte that starts none.
size_t CharLen(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (c < 0x80) return 1;
  // Bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values past
  // U+10FFFF, so they count as single bytes.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 1;
  }
  const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  // The second byte settles what the lead byte leaves open: overlong forms after 0xE0 and 0xF0,
  // surrogates after 0xED, values past U+10FFFF after 0xF4.
  if (c == 0xE0 && c1 < 0xA0) return 1;
  if (c == 0xED && c1 > 0x9F) return 1;
  if (c == 0xF0 && c1 < 0x90) return 1;
  if (c == 0xF4 && c1 > 0x8F) return 1;
  return n;
}

std::string Compact(const nlohmann::json& v) {
  base::JsonWriter w;
  w.Value(v);
  return w.Take();
}

}  // namespace

std::string SanitizeCode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < kMaxCodeBytes;) {
    const size_t n = CharLen(text, i);
    // Each pass appends exactly one byte, so the loop's size check is an exact cap. "naïve"
    // becomes "na_ve": the two-byte letter gives one underscore.
    out.push_back(n == 1 && SafeCodeByte(static_cast<unsigned char>(text[i])) ? text[i] : '_');
    i += n;
  }
  if (out.empty()) return "unknown";
  return out;
}

std::string ShortHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:08x}", h);
}

std::string FallbackCode(const Entry& entry) {
  std::string base = SanitizeCode(entry.type);
  if (base == "unknown") base = "error";
  // 48 type bytes, an underscore and 8 hash digits make 57 at most, within SanitizeCode's 64, so a
  // later pass never cuts the hash.
  if (base.size() > kMaxFallbackTypeBytes) base.resize(kMaxFallbackTypeBytes);
  const std::string_view msg = base::TrimSpace(entry.message);
  if (msg.empty()) return base;
  return base + "_" + ShortHash(msg);
}

nlohmann::json BoundMeta(nlohmann::json meta, size_t limit) {
  if (!meta.is_object() || meta.empty()) return meta;
  const size_t whole = Compact(meta).size();
  if (whole <= limit) return meta;
  nlohmann::json out = nlohmann::json::object();
  size_t budget = limit;
  // nlohmann's object keeps its keys in byte order.
  for (auto& [key, value] : meta.items()) {
    const size_t n = Compact(value).size();
    // A value that does not fit is passed over and the walk goes on: with a limit of 10 and values
    // of 6, 7 and 4 bytes, the first and third stay.
    if (n > budget) continue;
    budget -= n;
    out[key] = std::move(value);
  }
  out["_truncated"] = true;
  out["_originalBytes"] = whole;
  return out;
}

Entry SanitizeEntry(Entry entry) {
  // An empty code stays empty, since SanitizeCode would turn it into "unknown" and FallbackCode's
  // case could no longer be told apart.
  if (!entry.code.empty()) entry.code = SanitizeCode(redact::Redact(entry.code));
  entry.message = redact::Text(entry.message, kMaxTextLen);
  if (!entry.meta.is_null()) {
    nlohmann::json m = redact::Any(entry.meta, kMaxMetaString);
    entry.meta = m.is_object() ? BoundMeta(std::move(m), kMaxMetaBytes) : nlohmann::json();
    if (entry.meta.is_object() && entry.meta.empty()) entry.meta = nullptr;
  }
  return entry;
}

std::optional<double> MetaFloat(const nlohmann::json& meta, std::string_view key) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(std::string(key));
  if (it == meta.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // For an empty text strtod stops where it started, which is also the end, so the check below
    // would accept it as 0. That check turns down partly numeric texts such as "12ms".
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::string ArtifactFileName(const Entry& entry) {
  using namespace std::chrono;
  const auto t = floor<milliseconds>(entry.timestamp);
  // floor rounds towards the past, so the milliseconds stay within 0 to 999 even before 1970.
  const auto secs = floor<seconds>(t);
  const int ms = static_cast<int>((t - secs).count());
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}Z-{}.json", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                     SanitizeCode(entry.code));
}

nlohmann::json EntryToJSON(const Entry& e) {
  nlohmann::json out = {{"type", e.type}};
  if (!e.code.empty()) out["code"] = e.code;
  if (!e.message.empty()) out["message"] = e.message;
  if (e.timestamp != base::WallTime{}) out["ts"] = base::FormatRfc3339(e.timestamp, base::TimeZone::kUtc);
  if (e.meta.is_object() && !e.meta.empty()) out["meta"] = e.meta;
  if (!e.source.empty()) out["source"] = e.source;
  return out;
}

size_t EntryBytes(const Entry& e) {
  size_t n = sizeof(Entry) + e.type.size() + e.code.size() + e.message.size() + e.source.size();
  if (!e.meta.is_null()) n += Compact(e.meta).size();
  return n;
}

}  // namespace quorel::diag
