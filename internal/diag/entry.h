#pragma once
// A diagnostic entry: one error or anomaly the program noticed, and the pure
// steps that make it safe to keep and to send (secrets masked, sizes bounded,
// the code reduced to a safe form).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"

namespace quorel::diag {

struct Entry {
  std::string type{};
  std::string code{};
  std::string message{};
  base::WallTime timestamp{};  // zero: not stamped yet
  nlohmann::json meta{};       // an object, or null when absent
  std::string source{};
};

// Bounds of a sanitised entry and of one artifact.
inline constexpr int kMaxTextLen = 1 << 20;         // the message
inline constexpr int kMaxMetaString = 256 << 10;    // each text inside meta
inline constexpr size_t kMaxMetaBytes = 4u << 20;   // meta's values as JSON
inline constexpr size_t kMaxArtifactBytes = 8u << 20;
inline constexpr size_t kMaxCodeBytes = 64;
inline constexpr size_t kMaxFallbackTypeBytes = 48;

// The entry with its code made safe, message and meta texts redacted and cut,
// and meta bounded; type, time and source stay.
Entry SanitizeEntry(Entry entry);

// Meta over `limit` bytes of JSON keeps, in key order, each value that still
// fits the budget left, and gains "_truncated" and "_originalBytes".
nlohmann::json BoundMeta(nlohmann::json meta, size_t limit);

// ASCII letters, digits, "-", "." and "_" stay, any other character becomes
// one "_"; at most 64 bytes; "unknown" when empty.
std::string SanitizeCode(std::string_view text);

// The code of an entry that came without one: the safe type ("error" when
// none) and, for a non-blank message, "_" and the message's ShortHash.
std::string FallbackCode(const Entry& entry);

// 32-bit FNV-1a as 8 lower-case hexadecimal digits.
std::string ShortHash(std::string_view text);

// A number under `key` (a floating-point or integer value, or a numeric text).
std::optional<double> MetaFloat(const nlohmann::json& meta, std::string_view key);

// "2026-10-24T11-05-09.123Z-go_panic.json": the entry's time (UTC) and code.
std::string ArtifactFileName(const Entry& entry);

// The entry as the ring and the statistics show it.
nlohmann::json EntryToJSON(const Entry& entry);

// Rough bytes an entry holds in memory (message, meta, texts).
size_t EntryBytes(const Entry& entry);

}  // namespace quorel::diag
