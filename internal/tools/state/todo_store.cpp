/*
 * Keeps a task list in memory and mirrors it to a JSON file. Public methods take the mutex, load
 * the file on first use through LoadLocked, and after a change write the whole list back through
 * PersistLocked. Decoding is tolerant of missing and null values but fails on wrong types, and a
 * file that fails to decode is moved aside before a new list begins. The rendering functions turn
 * items into text, one of them straight from raw file content without a store, and the context
 * functions hand a store to the tools.
 */
#include "internal/tools/state/todo_store.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/set_aside.h"
#include "internal/base/text.h"

namespace quorel::tools {
namespace {

// Largest todo file read; a task list is a few kilobytes.
constexpr size_t kMaxTodoFileBytes = 64 << 20;

constexpr std::string_view kTodoInstruction =
    "Продолжай выполнять эти задачи в текущем ходе, обновляя статусы через todo-тул (update). "
    "Заверши все, пока не останется только done.";

// Contexts carry a plain pointer under this key, so whoever puts a store in keeps it alive for as
// long as the context is used.
const base::ContextKey<TodoStore*> kTodoKey;

// The member whose name matches `key` (an exact match first, then one that
// differs only in ASCII case), as a record decoder matches fields.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  // Reached when no exact match exists; the first key that differs only in case wins, so "Items"
  // is accepted for "items".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Leaves `out` as it was when the member is absent or null, so the caller sets the default
// beforehand.
base::Result<> TextField(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail("field {} is not a string", base::Quote(key));
  out = v->get<std::string>();
  return base::Ok();
}

// Works like TextField, with the parser's message added when the string is not an RFC 3339 time.
base::Result<> TimeField(const nlohmann::json& object, std::string_view key, base::WallTime& out) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail("field {} is not a time", base::Quote(key));
  base::Result<base::WallTime> t = base::ParseRfc3339(v->get<std::string>());
  if (!t) return base::Fail("field {}: {}", base::Quote(key), t.error().What());
  out = *t;
  return base::Ok();
}

}  // namespace

// Compares exactly, in lower case; Update trims and lowers its input before asking.
bool IsTodoStatus(std::string_view status) {
  return status == kTodoOpen || status == kTodoInProgress || status == kTodoDone;
}

std::string EncodeTodoFile(const std::vector<TodoItem>& items) {
  base::JsonWriter w(base::JsonOptions{.escape_html = true, .prefix = "", .indent = "  "});
  w.BeginObject().Key("items");
  // No list at all is written as null, like a record whose list was never set.
  if (items.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const TodoItem& item : items) {
      w.BeginObject()
          .Field("id", item.id)
          .Field("text", item.text)
          .Field("status", item.status)
          .Field("created_at", base::FormatRfc3339(item.created_at, base::TimeZone::kLocal))
          .Field("updated_at", base::FormatRfc3339(item.updated_at, base::TimeZone::kLocal))
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Blank content, a null document and a missing or null "items" all mean an empty list. One bad
// item fails the whole decode, so a caller does not get a shortened list that it might then save.
// Status values are taken as they are, without a check against the known ones.
base::Result<std::vector<TodoItem>> DecodeTodoFile(std::string_view content) {
  std::vector<TodoItem> items;
  if (base::TrimSpace(content).empty()) return items;
  QUOREL_ASSIGN_OR_RETURN(nlohmann::json doc, base::ParseJson(content));
  if (doc.is_null()) return items;
  if (!doc.is_object()) return base::Fail("todo file is not a JSON object");
  const nlohmann::json* list = Member(doc, "items");
  if (list == nullptr || list->is_null()) return items;
  if (!list->is_array()) return base::Fail("field \"items\" is not a list");
  items.reserve(list->size());
  for (const nlohmann::json& entry : *list) {
    TodoItem item;
    // Set first because TimeField leaves a missing time untouched; a null entry thus becomes a
    // blank item with zero times.
    item.created_at = base::kZeroTime;
    item.updated_at = base::kZeroTime;
    if (!entry.is_null()) {
      if (!entry.is_object()) return base::Fail("an item of \"items\" is not an object");
      QUOREL_RETURN_IF_ERROR(TextField(entry, "id", item.id));
      QUOREL_RETURN_IF_ERROR(TextField(entry, "text", item.text));
      QUOREL_RETURN_IF_ERROR(TextField(entry, "status", item.status));
      QUOREL_RETURN_IF_ERROR(TimeField(entry, "created_at", item.created_at));
      QUOREL_RETURN_IF_ERROR(TimeField(entry, "updated_at", item.updated_at));
    }
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

// A file of a state folder beneath the folder that holds the state folder.
std::optional<base::FileBeneath> BeneathOwner(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.filename() != ".quorel" || folder.parent_path().empty()) return std::nullopt;
  return base::WorkspaceEntry(folder.parent_path(),
                              std::filesystem::path(".quorel") / path.filename());
}

}  // namespace

TodoStore::TodoStore(std::filesystem::path path, base::Clock& clock)
    : path_(std::move(path)), beneath_(BeneathOwner(path_)), clock_(clock) {}

// Call with mu_ held. The file is read once; after a success the list in memory is the one that
// counts, and later changes on disk are not noticed.
base::Result<> TodoStore::LoadLocked() {
  if (loaded_) return base::Ok();
  base::Result<std::string> content = beneath_ ? base::ReadFile(*beneath_, kMaxTodoFileBytes)
                                               : base::ReadFile(path_, kMaxTodoFileBytes);
  if (!content) {
    // A missing file is an empty list. Any other read error leaves loaded_ false, so nothing is
    // written over the file and the next call tries again.
    if (!content.error().Is(base::kNotFound)) return std::unexpected(content.error());
    items_.clear();
    loaded_ = true;
    return base::Ok();
  }
  base::Result<std::vector<TodoItem>> items = DecodeTodoFile(*content);
  if (!items) {
    // A damaged list is never written over: it goes aside first, and while
    // that is impossible the store refuses to change anything.
    base::Result<std::filesystem::path> aside = base::SetAsideCorrupt(path_, clock_.Now());
    if (!aside) {
      base::Log("tool", "todo: {} cannot be parsed ({}) and cannot be set aside: {}",
                path_.string(), items.error().What(), aside.error().What());
      return std::unexpected(aside.error().Wrap("todo: unreadable task list"));
    }
    base::Log("tool", "todo: {} cannot be parsed ({}); kept as {}, starting a new list",
              path_.string(), items.error().What(), aside->string());
    items_.clear();
  } else {
    items_ = std::move(*items);
  }
  loaded_ = true;
  return base::Ok();
}

// Call with mu_ held and after LoadLocked succeeded, because the file is replaced as a whole by
// what items_ holds.
base::Result<> TodoStore::PersistLocked() {
  const std::string content = EncodeTodoFile(items_);
  if (beneath_) {
    // A failure here shows up as the write's error below, unless the state
    // folder leads out of the workspace.
    base::Result<> made = base::MakeFolders(base::FileBeneath{beneath_->root, ".quorel"});
    // Reported at once, before any write is tried.
    if (!made && made.error().Is(base::kLeadsOutside)) return made;
    return base::WriteFileAtomic(*beneath_, content, 0644);
  }
  std::error_code ec;
  // A failure here shows up as the write's error below.
  std::filesystem::create_directories(path_.parent_path(), ec);
  return base::WriteFileAtomic(path_, content, 0644);
}

// The new id is one above the largest numeric id: "1", "7" and "abc" lead to "8". Ids that are not
// numbers are passed over, and without a positive one the numbering starts at 1.
base::Result<TodoItem> TodoStore::Add(std::string_view text) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(LoadLocked());
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Fail(base::kInvalidArgument, "todo add requires text");
  std::optional<int64_t> largest;
  for (const TodoItem& item : items_) {
    std::optional<int64_t> n = base::ParseDecimalInt64(item.id);
    if (n && (!largest || *n > *largest)) largest = n;
  }
  // Added as unsigned, because a largest id of 9223372036854775807 plus one would overflow a
  // signed 64-bit integer.
  const uint64_t next =
      largest && *largest >= 1 ? static_cast<uint64_t>(*largest) + 1 : uint64_t{1};
  const base::WallTime now = clock_.Now();
  TodoItem item{.id = std::to_string(next),
                .text = std::string(trimmed),
                .status = std::string(kTodoOpen),
                .created_at = now,
                .updated_at = now};
  items_.push_back(item);
  QUOREL_RETURN_IF_ERROR(PersistLocked());
  return item;
}

// The status may come in any case and with spaces around it, but the id has to match the stored
// string exactly: "01" does not find "1".
base::Result<TodoItem> TodoStore::Update(std::string_view id, std::string_view status) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(LoadLocked());
  const std::string normalized = base::ToLowerAscii(base::TrimSpace(status));
  if (!IsTodoStatus(normalized)) {
    return base::Fail(base::kInvalidArgument, "invalid status {} (use open|in_progress|done)",
                      base::Quote(normalized));
  }
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const TodoItem& item) { return item.id == id; });
  if (it == items_.end()) return base::Fail(base::kNotFound, "todo {} not found", base::Quote(id));
  it->status = normalized;
  it->updated_at = clock_.Now();
  // Copied while the lock is held, since the iterator points into the shared list.
  TodoItem changed = *it;
  QUOREL_RETURN_IF_ERROR(PersistLocked());
  return changed;
}

// Works on a copy, so the sort runs outside the lock and the stored order stays as it was.
std::vector<TodoItem> TodoStore::List() {
  std::vector<TodoItem> copy;
  {
    std::lock_guard lock(mu_);
    (void)LoadLocked();  // a read error leaves what is in memory
    copy = items_;
  }
  // Sorts by number, so "2" comes before "10". Ids that are not numbers count as 0, and the stable
  // sort keeps equal ones in file order.
  std::stable_sort(copy.begin(), copy.end(), [](const TodoItem& a, const TodoItem& b) {
    return base::ParseDecimalInt64(a.id).value_or(0) < base::ParseDecimalInt64(b.id).value_or(0);
  });
  return copy;
}

int TodoStore::OpenCount() {
  int open = 0;
  for (const TodoItem& item : List()) {
    // Any status but done counts, so in_progress and unknown values are open too.
    if (item.status != kTodoDone) ++open;
  }
  return open;
}

std::string RenderTodoItems(const std::vector<TodoItem>& items) {
  std::string out;
  for (const TodoItem& item : items) {
    out += fmt::format("- [{}] #{} — {}\n", item.status, item.id, item.text);
  }
  return out;
}

std::string RenderTodoBlock(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return "";
  base::Result<std::vector<TodoItem>> items = DecodeTodoFile(raw);
  if (!items || items->empty()) return "";
  const auto open = std::count_if(items->begin(), items->end(),
                                  [](const TodoItem& item) { return item.status != kTodoDone; });
  if (open == 0) return "";
  std::string out = fmt::format("[Todo: {} незавершённых из {}]\n", open, items->size());
  out += RenderTodoItems(*items);
  out += kTodoInstruction;
  return out;
}

base::Context WithTodoStore(const base::Context& ctx, TodoStore* store) {
  return base::WithValue(ctx, kTodoKey, store);
}

TodoStore* TodoStoreFromContext(const base::Context& ctx) {
  TodoStore* const* store = ctx.Value(kTodoKey);
  // Value returns a pointer to the stored pointer, which is null when the context has no store;
  // both cases come out as a plain null check for the caller.
  return store == nullptr ? nullptr : *store;
}

}  // namespace quorel::tools
