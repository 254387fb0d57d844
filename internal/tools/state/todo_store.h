#pragma once
// TodoStore: the agent's running task list of one workspace, kept in
// ".quorel/todo.json", with the prompt block the agent shows while work is
// unfinished and the context plumbing the todo tool finds it through.
// Thread-safe: one lock serialises every operation and the file rewrites.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/result.h"

namespace quorel::tools {

// The three statuses a task can have.
inline constexpr std::string_view kTodoOpen = "open";
inline constexpr std::string_view kTodoInProgress = "in_progress";
inline constexpr std::string_view kTodoDone = "done";

// Whether `status` is one of the three (exact spelling).
bool IsTodoStatus(std::string_view status);

// One task. JSON keys, in this order: id, text, status, created_at, updated_at.
struct TodoItem {
  std::string id{};  // decimal number as text, assigned by the store
  std::string text{};
  std::string status{};
  base::WallTime created_at{};
  base::WallTime updated_at{};

  bool operator==(const TodoItem&) const = default;
};

// The file form: {"items": [...]} with two-space indentation and no trailing
// newline (times in RFC 3339 with the local offset).
std::string EncodeTodoFile(const std::vector<TodoItem>& items);
// Reads a file's content; blank content is an empty list. Errors name what
// does not fit.
base::Result<std::vector<TodoItem>> DecodeTodoFile(std::string_view content);

// The file is read once, on the first operation; from then on the list in
// memory is the reference and the whole file is rewritten atomically after
// each change. A file that does not parse is never written over: it is
// renamed to "todo.json.corrupt-<time>" (and logged) and a new list starts;
// while that rename is impossible, changes fail.
class TodoStore {
 public:
  // Nothing is read until the first operation. A file in a ".quorel" folder
  // is opened beneath the folder that holds it (the workspace): a linked
  // .quorel leading out of the workspace fails with a clear error instead of
  // reading or writing elsewhere.
  explicit TodoStore(std::filesystem::path path, base::Clock& clock = base::SystemClock::Get());
  TodoStore(const TodoStore&) = delete;
  TodoStore& operator=(const TodoStore&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Appends an open task with the next free id and saves the file. Errors:
  // "todo add requires text" for blank text, the file's read error, the save
  // error (the task then stays in memory and the next save writes it).
  base::Result<TodoItem> Add(std::string_view text);
  // Sets the status (trimmed, lower-cased) of the task with exactly this id
  // and saves. Errors: "invalid status %q (use open|in_progress|done)",
  // "todo %q not found", read and save errors as for Add.
  base::Result<TodoItem> Update(std::string_view id, std::string_view status);
  // A copy of all tasks ordered by numeric id (ids that are not numbers
  // count as 0). A read error gives what is in memory.
  std::vector<TodoItem> List();
  // Tasks whose status is not "done".
  int OpenCount();

 private:
  base::Result<> LoadLocked();
  base::Result<> PersistLocked();

  const std::filesystem::path path_;
  // Set for a file in a ".quorel" folder: the same file beneath the folder
  // that holds that state folder.
  const std::optional<base::FileBeneath> beneath_;
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<TodoItem> items_;
  bool loaded_ = false;
};

// The task list block of the agent's prompt from the raw bytes of a todo
// file: empty when the content is blank, does not decode, or has no
// unfinished task; otherwise a count line, every task in file order and the
// standing instruction to finish them.
std::string RenderTodoBlock(std::string_view raw);

// One line "- [status] #id — text\n" per task; empty for no tasks.
std::string RenderTodoItems(const std::vector<TodoItem>& items);

// The agent puts its store into every tool call's context; borrowed, it
// outlives the calls. nullptr when absent.
base::Context WithTodoStore(const base::Context& ctx, TodoStore* store);
TodoStore* TodoStoreFromContext(const base::Context& ctx);

}  // namespace quorel::tools
