/*
 * Assembles the catalogue of built-in tools and registers it. Each entry joins a description for
 * the model, a JSON argument schema, risk and side-effect data, and a handler from one of the tool
 * headers. Record creates the entry with a placeholder handler, and Wired or a direct assignment
 * then installs the real one through a small adapter that gives it the common handler signature.
 * BuiltinTools collects the entries in a fixed order, and RegisterBuiltinTools moves them into a
 * registry. PowerShell is the one entry that depends on the machine: it is present only when a
 * path to it was supplied.
 */
#include "internal/tools/builtin_tools.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/tools/agent_tools.h"
#include "internal/tools/ask_human.h"
#include "internal/tools/files/apply_diff_tool.h"
#include "internal/tools/files/edit_tool.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/files/repo_map.h"
#include "internal/tools/files/search_tools.h"
#include "internal/tools/registry.h"
#include "internal/tools/schema.h"
#include "internal/tools/shell/shell_tools.h"
#include "internal/tools/state/council_tool.h"
#include "internal/tools/state/cron_tool.h"
#include "internal/tools/state/memory_tool.h"
#include "internal/tools/state/self_heal_tool.h"
#include "internal/tools/state/todo_tool.h"
#include "internal/tools/time_tools.h"
#include "internal/tools/web/batch_fetch.h"
#include "internal/tools/web/web_fetch.h"
#include "internal/tools/web/web_search_tool.h"

namespace quorel::tools {
namespace {

// ---- Descriptions the model reads ----

constexpr std::string_view kReadDescription = "Read the contents of a file at the given path.";

constexpr std::string_view kWriteDescription =
    "Write content to a file, creating or overwriting it.";

// Because hunks run in order, a later one sees the result of the earlier ones. By this contract,
// on the text "a b" the hunks a to b and then b to c fail: the first yields "b b", the second now
// matches twice, and nothing is written.
constexpr std::string_view kEditDescription =
    "Edit a file by replacing exact text. Two forms: (1) single pair old/new; (2) "
    "replacements[] — multiple SEARCH/REPLACE hunks applied ATOMICALLY in one call (all or "
    "nothing, sequential in order). Each old must match exactly once; if any hunk is "
    "ambiguous or missing, nothing is written. Prefer replacements[] to batch several changes "
    "to one file in a single call.";

constexpr std::string_view kBashDescription = "Execute a shell command and get its output.";

constexpr std::string_view kGrepDescription = "Search for a pattern in files using regex.";

constexpr std::string_view kGlobDescription = "Find files matching a glob pattern.";

constexpr std::string_view kWebSearchDescription = "Search the web for information.";

constexpr std::string_view kWebFetchDescription = "Fetch a URL and read its content.";

// Names the case for this tool over web_fetch, since both fetch pages and the model has to choose
// between them.
constexpr std::string_view kBatchFetchDescription =
    "Fetch multiple URLs in parallel using a worker pool. Use when several pages are needed "
    "at once.";

// Speaks of add and check; the third mode, verify, is explained in the schema next to the canary
// field it belongs to.
constexpr std::string_view kSelfHealDescription =
    "Record a bug-fix episode as a structured rule in .quorel/rules.md (mode=add, default), "
    "or check recent session logs for recurrences of known rules (mode=check).";

// Tells the model when to call the tool as well as what it does, so that the cheap outline comes
// before whole files are read.
constexpr std::string_view kRepoMapDescription =
    "Build a compact structural skeleton of the codebase "
    "(Go/JS/TS/Python/Java/C++/Rust/etc.): each source file with its functions, methods, and "
    "types. Use this BEFORE deep reading to understand the project layout in ~500 tokens "
    "instead of reading files blindly. Ignores .git, node_modules, vendor, build dirs, and "
    "test files (unless include_tests).";

// Offered as the fallback to edit: edit needs an exact match, while this one tolerates differing
// whitespace and shifted hunk positions.
constexpr std::string_view kApplyDiffDescription =
    "Apply a unified diff (---/+++/@@ hunks) to a file in the workspace. Use for multi-line "
    "edits or when edit fails to match exactly. Context lines are matched loosely "
    "(whitespace-insensitive) and hunk positions may shift slightly.";

// Written in Russian, like the other texts of this tool. It warns that deep=true costs more,
// because each round is another full council fed with the previous synthesis.
constexpr std::string_view kCouncilDescription =
    "Созывает совет экспертов: N изолированных ролей "
    "(философ, инженер, физик-оптик, духовный "
    "наставник, критик…) отвечают на задачу "
    "параллельно, затем один синтез собирает "
    "согласие/противоречия/неожиданные "
    "углы/рекомендацию. Используй для архитектурных "
    "решений, поиска нетривиальных идей, оценки "
    "вариантов и рисков. deep=true гоняет совет в цикле "
    "конвергенции (предыдущий синтез "
    "подкармливается в следующий раунд, стоп при "
    "стабилизации или max_rounds) — дороже, но для сложных "
    "задач.";

// The two scopes go to different files, MEMORY.md for the project and USER.md for the person, so
// the model must pick the right one for a fact to be found again.
constexpr std::string_view kMemoryDescription =
    "Память quorel: сохраняй и ищи факты о проекте "
    "(scope=project → MEMORY.md) и о пользователе (scope=user → USER.md) "
    "между сессиями. Actions: set — сохранить факт (score 0-1 "
    "необязателен, важность), search — найти по смыслу "
    "(токенам) + подстрока, list — все записи. Используй "
    "для решений, предпочтений и нетривиальных "
    "выводов, которые стоит помнить.";

// Tells the model that unfinished tasks are repeated in each request, which is why it should keep
// the statuses current.
constexpr std::string_view kTodoDescription =
    "Список задач текущей работы (.quorel/todo.json). Actions: add "
    "— добавить задачу (text), update — сменить статус (id, "
    "status: open|in_progress|done), list — показать все. Веди "
    "многошаговую работу через todo: фиксируй шаги, "
    "обновляй статус по мере выполнения. "
    "Незавершённые задачи re-injectятся в каждый запрос.";

// Spells out the order of the five schedule fields and that they are in local time, since a model
// might otherwise assume UTC. It also steers the model away from sleep loops.
constexpr std::string_view kCronDescription =
    "Планировщик задач (.quorel/cron.json, tick 30с, error-backoff). "
    "Actions: status — сводка планировщика; list — все задачи; "
    "add — создать (prompt + schedule 5-польный cron 'min hour dom mon dow' "
    "в локальном времени, recurring=true повторяется, "
    "false=one-shot); update — изменить (id, schedule/prompt/enabled/recurring); "
    "remove — удалить (id); run — выполнить сейчас (id). НЕ "
    "эмулируй sleep-петли для расписания — используй "
    "cron.";

constexpr std::string_view kListDirectoryDescription =
    "List the contents of a directory: directories first, then files with sizes.";

constexpr std::string_view kMoveFileDescription = "Move or rename a file or directory.";

// Only empty directories are promised here, so the model should not expect a recursive delete.
constexpr std::string_view kDeleteFileDescription = "Delete a file or an empty directory.";

constexpr std::string_view kGetCurrentTimeDescription = "Get the current time in RFC3339.";

// Two input forms are accepted, and both travel as a JSON string, so unix seconds are passed as
// "0" rather than 0.
constexpr std::string_view kConvertTimeDescription =
    "Convert a time (RFC3339 or unix seconds) to a target IANA timezone.";

// ---- Fixed argument schemas (sent in canonical form) ----

constexpr std::string_view kReadSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Absolute path to the file"},
    "offset": {"type": "number", "description": "Start line (1-based)"},
    "limit": {"type": "number", "description": "Max lines to read (default all/100)"}
  },
  "required": ["path"]
})json";

// Content is required along with path, so an empty file has to be asked for with an explicit empty
// string.
constexpr std::string_view kWriteSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Absolute path to write to"},
    "content": {"type": "string", "description": "File content"}
  },
  "required": ["path", "content"]
})json";

// Only path is required, because the model supplies either old and new or replacements, and a
// plain required list cannot express that choice. Inside replacements each hunk must carry both
// keys, even if one of them is empty.
constexpr std::string_view kEditSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Absolute path to the file"},
    "old": {"type": "string", "description": "Exact text to replace (single-hunk form)"},
    "new": {"type": "string", "description": "New text to insert (single-hunk form)"},
    "replacements": {
      "type": "array",
      "description": "Multiple SEARCH/REPLACE hunks; applied sequentially, atomically",
      "items": {
        "type": "object",
        "properties": {
          "old": {"type": "string", "description": "Exact text to replace"},
          "new": {"type": "string", "description": "New text to insert"}
        },
        "required": ["old", "new"]
      }
    }
  },
  "required": ["path"]
})json";

// The timeout is in milliseconds here, whereas ask_human counts in seconds; 5000 means five
// seconds for this tool.
constexpr std::string_view kBashSchema = R"json({
  "type": "object",
  "properties": {
    "command": {"type": "string", "description": "Command to run"},
    "timeout": {"type": "number", "description": "Timeout in ms (optional)"}
  },
  "required": ["command"]
})json";

// Two pattern languages meet in this schema: pattern is a regular expression, while glob filters
// file names. For example *.go is a valid glob but not a sensible regex.
constexpr std::string_view kGrepSchema = R"json({
  "type": "object",
  "properties": {
    "pattern": {"type": "string", "description": "Regex pattern to search"},
    "path": {"type": "string", "description": "Directory or file to search in"},
    "glob": {"type": "string", "description": "File glob filter (e.g. *.go)"}
  },
  "required": ["pattern"]
})json";

// Here pattern is a glob, unlike the key of the same name in the grep schema.
constexpr std::string_view kGlobSchema = R"json({
  "type": "object",
  "properties": {
    "pattern": {"type": "string", "description": "Glob pattern (e.g. **/*.go)"},
    "path": {"type": "string", "description": "Directory to search in"}
  },
  "required": ["pattern"]
})json";

constexpr std::string_view kWebSearchSchema = R"json({
  "type": "object",
  "properties": {
    "query": {"type": "string", "description": "Search query"}
  },
  "required": ["query"]
})json";

constexpr std::string_view kWebFetchSchema = R"json({
  "type": "object",
  "properties": {
    "url": {"type": "string", "description": "URL to fetch"}
  },
  "required": ["url"]
})json";

// The limits for workers and max_chars are optional, and max_chars counts per URL: with the stated
// default of 2000, three pages may bring up to 6000 characters.
constexpr std::string_view kBatchFetchSchema = R"json({
  "type": "object",
  "properties": {
    "urls": {"type": "array", "items": {"type": "string"}, "description": "List of URLs to fetch"},
    "workers": {"type": "number", "description": "Max parallel fetches (default 4)"},
    "max_chars": {"type": "number", "description": "Max chars to keep per URL (default 2000)"}
  },
  "required": ["urls"]
})json";

// Has no required list, which in JSON Schema means that no field is mandatory. The fields needed
// depend on the mode, so it falls to the handler to judge whether a call is complete.
constexpr std::string_view kSelfHealSchema = R"json({
  "type": "object",
  "properties": {
    "mode": {"type": "string", "description": "add (default), check, or verify (close canary gate)"},
    "observation": {"type": "string", "description": "What went wrong (anomaly description)"},
    "root_cause": {"type": "string", "description": "Why it happened"},
    "rule": {"type": "string", "description": "The preventive rule"},
    "test": {"type": "string", "description": "How to verify the fix"},
    "canary": {"type": "string", "description": "P1#6 canary-gate: if set, rule is written as pending (⏳ В ПРОВЕРКЕ) instead of fixed; close it with mode=verify once the test actually passes"}
  }
})json";

// An empty required list means the same as none: {} is a valid call and maps the workspace root
// with the stated defaults.
constexpr std::string_view kRepoMapSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Directory to map (default: workspace root)"},
    "depth": {"type": "number", "description": "Max directory depth from root (default 4)"},
    "include_tests": {"type": "boolean", "description": "Include test files (default false)"}
  },
  "required": []
})json";

constexpr std::string_view kApplyDiffSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Absolute path to the file"},
    "diff": {"type": "string", "description": "Unified diff text with @@ hunks"}
  },
  "required": ["path", "diff"]
})json";

// The presets are listed in the description only, not as an enum, so the schema itself does not
// limit the value. The max_rounds field has an effect only together with deep=true.
constexpr std::string_view kCouncilSchema = R"json({
  "type": "object",
  "properties": {
    "task": {"type": "string", "description": "Задача или вопрос для совета"},
    "preset": {"type": "string", "description": "Состав совета: brainstorm, research, architecture, evaluation, security, decision"},
    "deep": {"type": "boolean", "description": "P1#11: цикл конвергенции (дороже — до max_rounds советов)"},
    "max_rounds": {"type": "number", "description": "Стоп-порог по итерациям (по умолчанию 3, максимум 5); работает с deep=true"}
  },
  "required": ["task"]
})json";

// Action and scope are closed enums. Text and query each belong to one action, and since the
// schema requires action alone, it accepts a set without text.
constexpr std::string_view kMemorySchema = R"json({
  "type": "object",
  "properties": {
    "action": {"type": "string", "enum": ["set", "search", "list"], "description": "Действие"},
    "scope": {"type": "string", "enum": ["project", "user"], "description": "Хранилище (по умолчанию project)"},
    "text": {"type": "string", "description": "Факт для сохранения (action=set)"},
    "query": {"type": "string", "description": "Запрос: по смыслу (токенам) с подстрокой-фолбэком (action=search)"},
    "score": {"type": "number", "description": "Важность 0-1 (action=set, по умолчанию 0.5)"}
  },
  "required": ["action"]
})json";

// The key is script, not command as for bash, so the two shell schemas cannot stand in for one
// another.
constexpr std::string_view kPowerShellSchema = R"json({
  "type": "object",
  "properties": {
    "script": {"type": "string", "description": "PowerShell-скрипт"},
    "timeout": {"type": "number", "description": "Таймаут в мс (необязательно)"}
  },
  "required": ["script"]
})json";

constexpr std::string_view kListDirectorySchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Absolute path to the directory"}
  },
  "required": ["path"]
})json";

// Both paths are required and described as absolute, so a rename also needs the full destination
// and not just the new name.
constexpr std::string_view kMoveFileSchema = R"json({
  "type": "object",
  "properties": {
    "src": {"type": "string", "description": "Absolute source path"},
    "dst": {"type": "string", "description": "Absolute destination path"}
  },
  "required": ["src", "dst"]
})json";

constexpr std::string_view kDeleteFileSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Absolute path to delete"}
  },
  "required": ["path"]
})json";

// Takes no arguments, yet still declares an object, so that the call has the same shape as the
// other tools' calls.
constexpr std::string_view kGetCurrentTimeSchema = R"json({
  "type": "object",
  "properties": {},
  "required": []
})json";

// Both fields are required, so the schema leaves no room for a default zone.
constexpr std::string_view kConvertTimeSchema = R"json({
  "type": "object",
  "properties": {
    "time": {"type": "string", "description": "RFC3339 or unix seconds"},
    "to_tz": {"type": "string", "description": "IANA timezone, e.g. Europe/Moscow"}
  },
  "required": ["time", "to_tz"]
})json";

// Only the start of the description; PowerShellTool appends the part that depends on the installed
// edition. The trailing space separates the two.
constexpr std::string_view kPowerShellDescriptionLead = "Выполняет PowerShell-скрипт на Windows. ";

// One catalogue record with a pending handler; Wired puts the real one in.
Tool Record(std::string_view name, std::string_view description, std::string_view risk,
            std::string_view side_effect, bool idempotent, bool recoverable,
            std::string_view schema) {
  return Tool{
      .name = std::string(name),
      .description = std::string(description),
      .input_schema = std::string(schema),
      .handler = PendingHandler(name),
      .risk = std::string(risk),
      .side_effect = std::string(side_effect),
      .idempotent = idempotent,
      .recoverable = recoverable,
  };
}

// `tool` with `handler` in place of the pending one.
Tool Wired(Tool tool, ToolHandler handler) {
  // The tool was taken by value, so the caller's record is untouched, and a temporary from Record
  // is not copied needlessly.
  tool.handler = std::move(handler);
  return tool;
}

// A handler of the plain form (context, arguments).
template <class Fn>
ToolHandler Handle(Fn fn) {
  // The explicit ToolOutput return type converts whatever fn returns, so fn need not return
  // ToolOutput itself as long as its result converts implicitly.
  return
      [fn](const base::Context& ctx, std::string_view args) -> ToolOutput { return fn(ctx, args); };
}

// A shell or search handler run with its production settings.
template <class Fn, class Settings>
ToolHandler HandleWith(Fn fn, Settings settings) {
  // Settings are captured by value when the catalogue is built, so each handler keeps its own copy
  // and later calls share no outside object.
  return [fn, settings](const base::Context& ctx, std::string_view args) -> ToolOutput {
    return fn(ctx, args, settings);
  };
}

// Names for the two neighbouring bool parameters of Record, which would be easy to swap unnoticed
// as bare true and false.
constexpr bool kIdempotent = true;
constexpr bool kNotIdempotent = false;
constexpr bool kRecoverable = true;
constexpr bool kNotRecoverable = false;

}  // namespace

// Keeps a record callable before it is wired: a call returns a kUnavailable error naming the tool,
// where an empty function would throw.
ToolHandler PendingHandler(std::string_view tool_name) {
  // The name is copied into the closure, because the handler may outlive the text behind the view.
  return [name = std::string(tool_name)](const base::Context&, std::string_view) -> ToolOutput {
    return base::MakeError(base::kUnavailable, "tool {} is not available in this build", name);
  };
}

// Not idempotent: asking the council again makes new model calls and may give another answer.
Tool CouncilTool() {
  return Wired(
      Record("council", kCouncilDescription, kRiskMedium,
             "calls external council models (N ролей + синтез; deep — до max_rounds советов)",
             kNotIdempotent, kRecoverable, kCouncilSchema),
      Handle(CouncilToolHandler));
}

// Rated medium because of the set action; search and list share the record and therefore its
// rating, since risk is declared per tool and not per action.
Tool MemoryTool() {
  return Wired(Record("memory", kMemoryDescription, kRiskMedium, "writes .quorel/memory/*.md",
                      kNotIdempotent, kRecoverable, kMemorySchema),
               Handle(MemoryToolHandler));
}

// The path shapes only the description here; the handler gets default ShellSettings and not the
// path. Callers must leave the tool out when the path is empty, as BuiltinTools does.
Tool PowerShellTool(std::string_view powershell_path) {
  std::string description(kPowerShellDescriptionLead);
  // The guide comes from the path, so the model is told about the edition that was found on this
  // machine.
  description += PowerShellEditionGuide(powershell_path);
  return Wired(Record("powershell", description, kRiskHigh,
                      "runs an arbitrary PowerShell script (processes, files, network)",
                      kNotIdempotent, kNotRecoverable, kPowerShellSchema),
               HandleWith(PowerShellScriptTool, ShellSettings{}));
}

// The schema is generated by a builder instead of being written out as JSON text.
Tool TodoTool() {
  // Each Desc and Enum directly follows the Field it describes, so a field must be moved together
  // with its lines. Fields with omitempty serve only some actions; action is the one without it.
  std::string schema = SchemaRecord()
                           .Field("action", SchemaType::String())
                           .Desc("Действие")
                           .Enum("add,update,list")
                           .Field("text,omitempty", SchemaType::String())
                           .Desc("Текст задачи (action=add)")
                           .Field("id,omitempty", SchemaType::String())
                           .Desc("ID задачи (action=update)")
                           .Field("status,omitempty", SchemaType::String())
                           .Desc("Новый статус (action=update)")
                           .Enum("open,in_progress,done")
                           .Schema();
  return Wired(Record("todo", kTodoDescription, kRiskLow, "writes .quorel/todo.json",
                      kNotIdempotent, kRecoverable, schema),
               Handle(TodoToolHandler));
}

// High-level description and schema must agree with CronToolHandler on the six actions, as no
// shared definition links them.
Tool CronTool() {
  std::string schema =
      SchemaRecord()
          .Field("action", SchemaType::String())
          .Desc("Действие")
          .Enum("status,list,add,update,remove,run")
          .Field("prompt,omitempty", SchemaType::String())
          .Desc("Что выполнить (action=add/update)")
          .Field("schedule,omitempty", SchemaType::String())
          .Desc("5-польный cron, напр. '*/30 * * * *' или '30 14 * * *' (action=add/update)")
          .Field("recurring,omitempty", SchemaType::Boolean())
          .Desc("Повторять (action=add; false = one-shot)")
          .Field("enabled,omitempty", SchemaType::Boolean())
          .Desc("Включить/выключить (action=update)")
          .Field("id,omitempty", SchemaType::String())
          .Desc("ID задачи (action=update/remove/run)")
          .Schema();
  Tool tool = Record("cron", kCronDescription, kRiskMedium,
                     "schedules background LLM tasks; runs prompts automatically", kNotIdempotent,
                     kRecoverable, schema);
  // Assigned without the Handle adapter, so CronToolHandler itself must fit the ToolHandler
  // signature.
  tool.handler = CronToolHandler;
  return tool;
}

Tool QuestionTool() {
  // Name, description and schema come from the ask_human header, which keeps them next to the
  // function that reads the arguments. The empty side effect fits a tool that only asks, and it is
  // not idempotent because each call puts the question to the person again.
  Tool tool = Record(kAskHumanName, kAskHumanDescription, kRiskLow, "", kNotIdempotent,
                     kRecoverable, kAskHumanSchema);
  // Converts the Result of AskHuman into a ToolOutput, so its errors arrive as failed calls.
  tool.handler = [](const base::Context& ctx, std::string_view args) -> ToolOutput {
    return AskHuman(ctx, args);
  };
  return tool;
}

// Builds new records on each call and keeps no state, so callers may move the tools out freely.
std::vector<Tool> BuiltinTools(std::string_view powershell_path) {
  std::vector<Tool> tools;
  // The full catalogue has 26 entries, or 25 when there is no PowerShell, so the vector does not
  // reallocate while it fills.
  tools.reserve(26);
  tools.push_back(
      Wired(Record("read", kReadDescription, kRiskLow, "", kIdempotent, kRecoverable, kReadSchema),
            Handle(ReadTool)));
  // Idempotent because writing the same content twice leaves the same file, though the content it
  // replaced is lost.
  tools.push_back(
      Wired(Record("write", kWriteDescription, kRiskMedium, "creates or overwrites a file",
                   kIdempotent, kNotRecoverable, kWriteSchema),
            Handle(WriteTool)));
  // Not idempotent: after a successful edit the old text is normally gone, so the same call would
  // no longer find its match.
  tools.push_back(Wired(Record("edit", kEditDescription, kRiskMedium, "modifies a file in place",
                               kNotIdempotent, kNotRecoverable, kEditSchema),
                        Handle(EditTool)));
  // Rated high because the command is arbitrary, so nothing can be promised about repeating it.
  tools.push_back(Wired(Record("bash", kBashDescription, kRiskHigh,
                               "runs an arbitrary shell command (processes, files, network)",
                               kNotIdempotent, kNotRecoverable, kBashSchema),
                        HandleWith(BashTool, ShellSettings{})));
  // Grep and glob take their limits from SearchSettings, hence HandleWith; read needs only the
  // context and the arguments.
  tools.push_back(
      Wired(Record("grep", kGrepDescription, kRiskLow, "", kIdempotent, kRecoverable, kGrepSchema),
            HandleWith(GrepTool, SearchSettings{})));
  tools.push_back(
      Wired(Record("glob", kGlobDescription, kRiskLow, "", kIdempotent, kRecoverable, kGlobSchema),
            HandleWith(GlobTool, SearchSettings{})));
  // The web tools change nothing locally but still name a side effect, because the request leaves
  // the machine.
  tools.push_back(
      Wired(Record("web_search", kWebSearchDescription, kRiskLow, "external network request",
                   kIdempotent, kRecoverable, kWebSearchSchema),
            Handle(WebSearchTool)));
  tools.push_back(
      Wired(Record("web_fetch", kWebFetchDescription, kRiskLow, "external network request",
                   kIdempotent, kRecoverable, kWebFetchSchema),
            Handle(WebFetchTool)));
  tools.push_back(
      Wired(Record("batch_fetch", kBatchFetchDescription, kRiskLow, "external network requests",
                   kIdempotent, kRecoverable, kBatchFetchSchema),
            Handle(BatchFetchTool)));
  // Not idempotent, since adding the same rule again would append it a second time.
  tools.push_back(Wired(
      Record("self_heal", kSelfHealDescription, kRiskLow, "appends a rule to .quorel/rules.md",
             kNotIdempotent, kNotRecoverable, kSelfHealSchema),
      Handle(SelfHealToolHandler)));
  tools.push_back(Wired(Record("repo_map", kRepoMapDescription, kRiskLow, "", kIdempotent,
                               kRecoverable, kRepoMapSchema),
                        Handle(RepoMapTool)));
  tools.push_back(
      Wired(Record("apply_diff", kApplyDiffDescription, kRiskMedium, "modifies a file in place",
                   kNotIdempotent, kNotRecoverable, kApplyDiffSchema),
            Handle(ApplyDiffTool)));
  tools.push_back(CouncilTool());
  tools.push_back(MemoryTool());
  // PowerShell is optional on this platform; without it the model is not offered the tool.
  if (!powershell_path.empty()) tools.push_back(PowerShellTool(powershell_path));
  // From here on the order no longer depends on the machine, but positions do: without PowerShell
  // each later entry moves up by one, so look tools up by name and not by index.
  tools.push_back(TodoTool());
  tools.push_back(CronTool());
  // These three records already carry their own handlers, which find the agent through the call
  // context; without it they answer that they are unavailable.
  tools.push_back(SelfDiagnoseTool());
  tools.push_back(ToolSearchTool());
  tools.push_back(SkillTool());
  tools.push_back(QuestionTool());
  tools.push_back(Wired(Record("list_directory", kListDirectoryDescription, kRiskLow, "",
                               kIdempotent, kRecoverable, kListDirectorySchema),
                        Handle(ListDirectoryTool)));
  // Not idempotent: once the source has moved, the same call finds nothing at src.
  tools.push_back(Wired(
      Record("move_file", kMoveFileDescription, kRiskMedium, "moves or renames a file/directory",
             kNotIdempotent, kRecoverable, kMoveFileSchema),
      Handle(MoveFileTool)));
  // The one entry rated destructive, above the medium rating of the tools that write files.
  tools.push_back(Wired(
      Record("delete_file", kDeleteFileDescription, kRiskDestructive, "permanently deletes a file",
             kNotIdempotent, kNotRecoverable, kDeleteFileSchema),
      Handle(DeleteFileTool)));
  // Idempotent in the sense that a call changes nothing; the returned time naturally differs from
  // call to call.
  tools.push_back(Wired(Record("get_current_time", kGetCurrentTimeDescription, kRiskLow, "",
                               kIdempotent, kRecoverable, kGetCurrentTimeSchema),
                        Handle(GetCurrentTimeTool)));
  tools.push_back(Wired(Record("convert_time", kConvertTimeDescription, kRiskLow, "", kIdempotent,
                               kRecoverable, kConvertTimeSchema),
                        Handle(ConvertTimeTool)));
  return tools;
}

// Registers in catalogue order. The names are all different, so no entry competes with another
// from this list.
void RegisterBuiltinTools(Registry& registry, std::string_view powershell_path) {
  // The vector returned by BuiltinTools lives until the loop ends, and the non-const reference
  // lets each tool be moved out of it instead of copied.
  for (Tool& tool : BuiltinTools(powershell_path)) registry.Register(std::move(tool));
}

// Defined here, where the tool headers are already included. The result of FindPowerShell lives
// until the whole call has finished, which is long enough for the path view; an empty path simply
// drops the powershell tool.
void Registry::Defaults() { RegisterBuiltinTools(*this, FindPowerShell()); }

}  // namespace quorel::tools
