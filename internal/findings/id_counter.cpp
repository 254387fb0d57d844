/*
 * Works out the next registry number and keeps the highest issued number on disk. The next number
 * is one above the larger of the saved threshold and the highest entry id, so either source alone
 * keeps numbers rising. Raising the threshold reads the file first and writes only when the number
 * grows, and a file that can't be parsed stops the raise instead of being overwritten.
 */
#include "internal/findings/id_counter.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/findings/errors.h"
#include "internal/findings/values.h"

namespace quorel::findings {
namespace {

constexpr size_t kMaxThresholdBytes = 1 << 20;
constexpr std::string_view kWriter =
    "quorel: счётчик адресов книги (единственный писатель — registryStore)";

base::Error Unreadable(std::string_view detail) {
  return base::Error(kErrIDThresholdUnreadable,
                     fmt::format("{}: {}", kErrIDThresholdUnreadable.text, detail));
}

}  // namespace

int64_t MaxOpaqueID(std::span<const RegistryEntry> entries) {
  int64_t max = 0;
  for (const RegistryEntry& e : entries) {
    if (const std::optional<int64_t> n = OpaqueIDNumber(e.id)) max = std::max(max, *n);
  }
  return max;
}

// With a threshold of 12 and a highest entry id of 9 the result carries number 13; with no entries
// and a threshold of 0 it carries 1.
std::string NextRegistryID(std::span<const RegistryEntry> entries, int64_t threshold) {
  return FormatRegistryID(std::max(threshold, MaxOpaqueID(entries)) + 1);
}

base::Result<std::optional<int64_t>> ReadIDThreshold(const std::filesystem::path& dir) {
  base::Result<std::string> text =
      base::ReadFile(base::StateEntry(dir, kThresholdFile), kMaxThresholdBytes);
  if (!text) {
    // A missing file is a normal state, reported as an empty optional and kept apart from a saved
    // 0.
    if (text.error().Is(base::kNotFound)) return std::optional<int64_t>();
    return std::unexpected(text.error());
  }
  const json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(Unreadable("негодный JSON"));
  if (!doc.is_object()) return std::unexpected(Unreadable("ожидался объект"));
  int64_t max = 0;
  // An absent or null issued_max counts as 0.
  if (auto it = doc.find("issued_max"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer())
      return std::unexpected(Unreadable("issued_max: ожидалось целое число"));
    // A value such as 2^63 is held by the parser as unsigned and would turn negative when read as
    // int64_t.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(Unreadable("issued_max: число вне диапазона"));
    }
    max = it->get<int64_t>();
  }
  for (const char* key : {"updated_at", "writer"}) {
    if (auto it = doc.find(key); it != doc.end() && !it->is_null() && !it->is_string()) {
      return std::unexpected(Unreadable(fmt::format("{}: ожидалась строка", key)));
    }
  }
  if (max < 0) {
    return std::unexpected(
        base::Error(kErrIDThresholdUnreadable,
                    fmt::format("{}: issued_max = {}", kErrIDThresholdUnreadable.text, max)));
  }
  return std::optional<int64_t>(max);
}

base::Result<int64_t> AdvanceIDThreshold(const std::filesystem::path& dir, int64_t n,
                                         const Stamp& now) {
  base::Result<std::optional<int64_t>> current = ReadIDThreshold(dir);
  if (!current) return std::unexpected(current.error());
  // With 12 on file, a request for 9 returns 12 and writes nothing.
  if (*current && **current >= n) return **current;
  base::JsonWriter doc({.indent = "  "});
  doc.BeginObject()
      .Field("issued_max", n)
      .Field("updated_at", now.FormatSeconds())
      .Field("writer", kWriter)
      .EndObject();
  if (auto w = base::WriteFileAtomic(base::StateEntry(dir, kThresholdFile), doc.Take(), 0600); !w) {
    return std::unexpected(
        base::Error::WithCause("запись порога счётчика адресов: " + w.error().What(), w.error()));
  }
  return n;
}

}  // namespace quorel::findings
