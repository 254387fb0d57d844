#pragma once
// The finding registry's records: findings (RegistryEntry) and backlog tasks
// (BacklogItem), their JSON form, and the storage report. Keys this build does
// not know are kept as raw JSON and written back after the known ones, so a
// newer program's fields survive an older program's save.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/findings/stamp.h"

namespace quorel::findings {

using json = nlohmann::ordered_json;
// Unknown keys with their values as raw JSON text; absent when none.
using UnknownFields = std::optional<std::map<std::string, std::string>>;

struct Ground {
  std::string text{};
  std::string was{};
  Stamp at{};
};

struct RegistryEntry {
  std::string code{};
  std::string symptom{};
  std::string cause{};
  std::string fix{};
  std::string evidence{};
  std::string status{};
  std::string source{};
  std::string priority{};
  std::vector<std::string> labels{};
  int64_t count = 0;
  Stamp created_at{};
  Stamp updated_at{};
  std::string id{};
  std::string kind{};
  std::string component{};
  std::string origin{};
  std::string class_{};
  std::string subclass{};
  std::map<std::string, Ground> grounds{};
  std::string readability{};
  std::string trap{};
  std::string outcome_id{};
  std::vector<std::string> aliases{};
  bool must_read = false;
  UnknownFields unknown{};
};

struct BacklogItem {
  std::string id{};
  std::string title{};
  std::string src{};
  std::string why{};
  std::string status{};
  std::string priority{};
  std::vector<std::string> labels{};
  Stamp created_at{};
  Stamp updated_at{};
  UnknownFields unknown{};
};

// Readers: the whole value or nothing (a wrong type fails the read and the
// caller's record keeps its content).
base::Result<RegistryEntry> ReadEntry(const json& value);
base::Result<BacklogItem> ReadBacklogItem(const json& value);
// From raw bytes of one JSON value (what the page sends).
base::Result<RegistryEntry> ParseEntry(std::string_view bytes);
base::Result<BacklogItem> ParseBacklogItem(std::string_view bytes);

// The records of a whole file's content: UTF-8 only, a JSON array of records
// (nullopt for JSON null). Blank content is kErrEmptyFile.
base::Result<std::optional<std::vector<RegistryEntry>>> ParseRegistryFile(std::string_view content);
base::Result<std::optional<std::vector<BacklogItem>>> ParseBacklogFile(std::string_view content);

// Writers: known keys in their order, then unknown keys in byte order. Fail
// when an unknown key's stored value is not valid JSON, and the writer's text
// is then to be dropped. The writer's options decide the layout.
base::Result<> WriteEntry(base::JsonWriter& w, const RegistryEntry& e);
base::Result<> WriteBacklogItem(base::JsonWriter& w, const BacklogItem& b);
// Compact text of a record.
base::Result<std::string> MarshalEntry(const RegistryEntry& e);
base::Result<std::string> MarshalBacklogItem(const BacklogItem& b);

// The known key sets (exact, case-sensitive).
const std::vector<std::string_view>& RegistryKnownKeys();
const std::vector<std::string_view>& BacklogKnownKeys();

struct StorageFile {
  std::string file{};
  std::string state;  // "ok" or "не разобран"
  std::string reason{};
  std::string copy{};
  int64_t records = 0;
  bool Readable() const { return state == "ok"; }
};

struct StorageState {
  StorageFile registry;
  StorageFile backlog;
  bool Readable() const { return registry.Readable() && backlog.Readable(); }
  std::vector<StorageFile> Unreadable() const;
};

json StorageStateToJSON(const StorageState& s);

// Refuses bytes that are not UTF-8, naming the first bad byte and its offset.
base::Result<> AdmitUTF8(std::string_view bytes);
struct InvalidByte {
  size_t offset;
  uint8_t value;
};
std::optional<InvalidByte> FirstInvalidByte(std::string_view bytes);

// "неизвестный статус: … (прислано "x")".
base::Error BadStatusError(std::string_view got);

// The part of a source text before its first " | ", trimmed.
std::string_view SourceToken(std::string_view source);

}  // namespace quorel::findings
