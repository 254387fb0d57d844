/*
 * Answers slash commands with Markdown text. BuildSlashCommands ties names and aliases to the
 * handlers; a handler takes its SlashEnv from the command context through EnvOf and through it
 * reaches the session store, the agent's components or the state files. Session changes go through
 * LoadAndMutate, which lets waiting saves finish before it loads, then saves through the same
 * queue. Wrong arguments and absent components give ordinary text answers, while a failed session
 * load comes back as an error. Only /clear and a real mode change in /permissions ask for a
 * reload.
 */
#include "internal/app/slash.h"

#include <time.h>

#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/app/agent_port.h"
#include "internal/app/provider_settings.h"
#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/set_aside.h"
#include "internal/base/text.h"
#include "internal/cron/scheduler.h"
#include "internal/mcp/manager.h"
#include "internal/persist/queue.h"
#include "internal/session/session_store.h"
#include "internal/tools/state/todo_store.h"
#include "internal/trace/writer.h"

namespace quorel::app {
namespace {

using commands::Command;
using commands::Context;
using commands::Result;

// 1 MiB, the limit given to ReadFile for the rules, the plan and the preferences about to be
// rewritten.
constexpr size_t kMaxStateFileBytes = 1 << 20;
// Counted in bytes, not letters: 4000 bytes hold 2000 two-byte Cyrillic letters.
constexpr size_t kRulesShown = 4000;
constexpr int kTraceDefault = 20;
constexpr int kTraceMax = 200;
constexpr std::string_view kNoAgent = "Агент не инициализирован.";
// Kept in lower case because the argument is lowered before the lookup. The help and error texts
// spell the same list out by hand, so a new mode must be added there too.
constexpr std::string_view kModes[] = {"manual", "auto", "edit", "plan", "bypass"};

// The handlers' environment; every command but /plan needs it.
base::Result<const SlashEnv*> EnvOf(const Context& c) {
  // The cast matches the stored type exactly: the context must hold a `const SlashEnv*`, and a
  // plain `SlashEnv*` would not be found. A stored null pointer is refused as well.
  if (const auto* env = std::any_cast<const SlashEnv*>(&c.env); env != nullptr && *env != nullptr) {
    return *env;
  }
  return base::Fail("slash command: no service environment");
}

// Lowers only the first argument, which is an action, mode or level. Ids and task texts are read
// from c.args directly and keep their case.
std::string FirstArgLower(const Context& c) {
  return c.args.empty() ? std::string() : base::ToLowerAscii(c.args.front());
}

// Local clock parts of a time.
struct tm LocalParts(base::WallTime t) {
  // Whole seconds only; RenderSlashTrace works out the milliseconds itself.
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm parts {};
  // Fills the caller's struct, unlike localtime, whose shared buffer another thread could
  // overwrite.
  localtime_r(&secs, &parts);
  return parts;
}

// A string comes out without quotes, so "x" prints as x; other values print as JSON, so 249 prints
// as 249.
std::string PlainValue(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::ToJson(v, base::JsonOptions{.escape_html = false});
}

// A text file of the state folder, or nullopt when it cannot be read (a link
// planted at its name is not followed).
std::optional<std::string> ReadStateFile(const std::filesystem::path& path) {
  base::Result<std::string> data = base::ReadFile(base::InStateFolder(path), kMaxStateFileBytes);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// For answers after which the client need not load the session again.
Result Text(std::string text) { return Result{.text = std::move(text), .reload = false}; }

base::Result<Result> Help(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  std::string out = "Доступные команды:\n";
  // Without a registry the answer is just the heading.
  if (env->commands != nullptr) {
    for (const Command* cmd : env->commands->List()) {
      out += fmt::format("\n**/{}** — {}\n", cmd->name, cmd->summary);
      if (!cmd->usage.empty()) out += fmt::format("    `{}`\n", cmd->usage);
    }
  }
  return Text(std::move(out));
}

// Empties the messages but keeps the session's other fields, such as its mode. A session not
// stored yet is created empty by LoadAndMutate.
base::Result<Result> Clear(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  QUOREL_RETURN_IF_ERROR(env->LoadAndMutate(c.session_id, [](session::Session& s) {
    s.messages.clear();
    s.updated_at = base::SystemClock::Get().Now();
  }));
  return Result{.text = "История сессии очищена. Новый ход начнётся с чистого контекста.",
                .reload = true};
}

// Only measures the context and changes nothing. An unknown session is an error here, unlike in
// /clear.
base::Result<Result> Compact(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  QUOREL_ASSIGN_OR_RETURN(session::Session s,
                          env->sessions->GetSession(base::Context::Background(), c.session_id));
  size_t chars = 0;
  // Counts code points of the message text, not bytes: "привет мир" adds 10, though it takes 19
  // bytes.
  for (const provider::Message& m : s.messages) chars += base::CountRunes(m.content);
  return Text(fmt::format(
      "Контекст сессии: **{} сообщений**, ~{} символов. Авто-компакция сворачивает старые "
      "tool-выводы при превышении порога; принудительная head/tail-компакция — в P1#7.",
      s.messages.size(), chars));
}

// Without an argument shows the mode, otherwise checks and stores the new one. The session loaded
// here serves only for comparison and for the answer; LoadAndMutate loads it again, so the change
// is made to its latest saved state.
base::Result<Result> Permissions(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  QUOREL_ASSIGN_OR_RETURN(session::Session s,
                          env->sessions->GetSession(base::Context::Background(), c.session_id));
  if (c.args.empty()) {
    return Text(fmt::format(
        "Текущий режим разрешений: **{}**.\nСменить: `/permissions manual|auto|edit|plan|bypass`.",
        s.mode));
  }
  const std::string want = FirstArgLower(c);
  if (std::ranges::find(kModes, want) == std::end(kModes)) {
    return Text(fmt::format("Неизвестный режим {}. Допустимые: manual, auto, edit, plan, bypass.",
                            base::Quote(want)));
  }
  // Returns before any save, so repeating the current mode neither touches updated_at nor causes a
  // reload.
  if (want == s.mode) return Text(fmt::format("Режим уже **{}**.", want));
  const std::string old = s.mode;
  // Capturing `want` by reference is fine because the change runs before LoadAndMutate returns;
  // what is queued is a copy of the session, not this function.
  QUOREL_RETURN_IF_ERROR(env->LoadAndMutate(c.session_id, [&want](session::Session& x) {
    x.mode = want;
    x.updated_at = base::SystemClock::Get().Now();
  }));
  return Result{.text = fmt::format("Режим разрешений: **{}** → **{}**.", old, want),
                .reload = true};
}

base::Result<Result> Rules(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  std::optional<std::string> text = ReadStateFile(env->RulesPath());
  if (!text) return Text("Файл правил не найден (ожидается `.quorel/rules.md`).");
  // A view into `text`, which therefore has to outlive it.
  std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return Text("`.quorel/rules.md` пуст.");
  std::string out = "**Правила самокоррекции:**\n\n";
  if (trimmed.size() > kRulesShown) {
    // Cuts at a letter boundary, so the answer stays valid UTF-8 and can be a few bytes shorter
    // than the limit.
    out += base::CutUtf8(trimmed, kRulesShown);
    out += "\n\n…обрезано, полный файл: `.quorel/rules.md`";
  } else {
    out += trimmed;
  }
  return Text(std::move(out));
}

base::Result<Result> Effort(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  // Read before the write, so the answer can show the old level next to the new one.
  const std::string level = env->ReadEffort();
  if (c.args.empty()) {
    return Text(fmt::format("Уровень усилий: **{}**. Сменить: `/effort low|medium|high`.", level));
  }
  const std::string want = FirstArgLower(c);
  if (want != "low" && want != "medium" && want != "high") {
    return Text("Неизвестный уровень. Допустимые: low, medium, high.");
  }
  QUOREL_RETURN_IF_ERROR(env->WriteEffort(want));
  return Text(fmt::format("Уровень усилий: **{}** → **{}**.", level, want));
}

// Lists the jobs for no argument or "list", and starts one for "run <id>". Having no agent is
// treated like an agent without a scheduler.
base::Result<Result> Cron(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  cron::Scheduler* scheduler = env->agent != nullptr ? env->agent->Cron() : nullptr;
  if (scheduler == nullptr) {
    return Text("Cron-планировщик отключён (агент запущен без .quorel/cron.json).");
  }
  const std::string action = FirstArgLower(c);
  if (action.empty() || action == "list") return Text(RenderSlashCron(*scheduler));
  if (action == "run") {
    if (c.args.size() < 2) return Text("Использование: `/cron run <id>`.");
    // A refusal such as an unknown id is shown to the user as the answer, not returned as a failed
    // command.
    if (base::Result<> r = scheduler->RunNow(c.args[1]); !r) return Text(r.error().What());
    return Text(fmt::format("Cron #{} запущена (фон).", c.args[1]));
  }
  return Text("Неизвестное действие. Доступно: `/cron`, `/cron run <id>`.");
}

base::Result<Result> Todo(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  tools::TodoStore* todo = env->agent != nullptr ? env->agent->Todo() : nullptr;
  if (todo == nullptr)
    return Text("Todo-хранилище отключено (агент запущен без .quorel/todo.json).");
  const std::string action = FirstArgLower(c);
  if (action.empty()) return Text(RenderSlashTodo(*todo));
  if (action == "add") {
    std::string joined;
    // Starts at 1 to skip the word "add" and joins the rest with single spaces, so "add  купить
    // хлеб" is stored as "купить хлеб".
    for (size_t i = 1; i < c.args.size(); ++i) {
      if (i > 1) joined += ' ';
      joined += c.args[i];
    }
    const std::string text(base::TrimSpace(joined));
    if (text.empty()) return Text("Использование: `/todo add <текст>`.");
    // A failed add is returned as an error, while a failed status update below becomes the
    // answer's text.
    QUOREL_ASSIGN_OR_RETURN(tools::TodoItem item, todo->Add(text));
    return Text(fmt::format("Добавлено: #{} — {} (open).\n\n{}", item.id, item.text,
                            RenderSlashTodo(*todo)));
  }
  // Both words store the same status, "done".
  if (action == "done" || action == "close") {
    if (c.args.size() < 2) return Text("Использование: `/todo done <id>`.");
    base::Result<tools::TodoItem> updated = todo->Update(c.args[1], "done");
    if (!updated) return Text(updated.error().What());
    return Text(fmt::format("#{} → done.\n\n{}", c.args[1], RenderSlashTodo(*todo)));
  }
  return Text("Неизвестное действие. Доступно: `/todo`, `/todo add <текст>`, `/todo done <id>`.");
}

base::Result<Result> MCP(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  mcp::Manager* manager = env->agent != nullptr ? env->agent->MCP() : nullptr;
  if (manager == nullptr) return Text("MCP отключён (нет .quorel/mcp.json или --mcp).");
  return Text(RenderSlashMCP(*manager));
}

// The one handler that works without an environment: it then uses `.quorel/plan.md` relative to
// the process's working directory.
base::Result<Result> Plan(const Context& c) {
  base::Result<const SlashEnv*> env = EnvOf(c);
  const std::filesystem::path path =
      env ? (*env)->PlanPath() : std::filesystem::path(".quorel") / "plan.md";
  // Any further arguments are ignored, and so is a first one other than "clear": the plan is
  // simply shown.
  if (base::EqualFoldAscii(c.args.empty() ? "" : c.args.front(), "clear")) {
    // A link planted at the name is replaced by the empty plan, its target kept.
    QUOREL_RETURN_IF_ERROR(base::WriteFileAtomic(base::InStateFolder(path), "", 0644));
    return Text("План очищен (`.quorel/plan.md` пуст).");
  }
  std::optional<std::string> text = ReadStateFile(path);
  if (!text) {
    return Text(
        "Плана нет (`.quorel/plan.md`). В plan-режиме агент пишет план сюда: `/permissions "
        "plan`, затем `write` в `.quorel/plan.md`.");
  }
  std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return Text("`.quorel/plan.md` пуст.");
  return Text(fmt::format("**Текущий план:**\n\n{}", trimmed));
}

base::Result<Result> Debug(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  if (env->agent == nullptr) return Text(std::string(kNoAgent));
  return Text(env->agent->DebugSnapshot(c.session_id));
}

base::Result<Result> ContextView(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  if (env->agent == nullptr) return Text(std::string(kNoAgent));
  return Text(env->agent->ContextViz(c.session_id));
}

base::Result<Result> Trace(const Context& c) {
  QUOREL_ASSIGN_OR_RETURN(const SlashEnv* env, EnvOf(c));
  trace::Writer* writer = env->agent != nullptr ? env->agent->Trace() : nullptr;
  if (writer == nullptr) return Text("Трасса отключена.");
  int n = kTraceDefault;
  if (!c.args.empty()) {
    // A number outside 1 to 200, or text that is no number, leaves the default in place instead of
    // being clamped: 500 shows 20 events, not 200. The upper bound also keeps the cast to int
    // exact.
    if (std::optional<int64_t> v = base::ParseDecimalInt64(c.args.front());
        v && *v >= 1 && *v <= kTraceMax) {
      n = static_cast<int>(*v);
    }
  }
  const std::vector<trace::Event> events = writer->Recent(c.session_id, n);
  if (events.empty()) return Text("Событий трассы пока нет — отправь сообщение, чтобы заполнить.");
  return Text(RenderSlashTrace(events));
}

}  // namespace

base::Result<> SlashEnv::LoadAndMutate(std::string_view session_id,
                                       const std::function<void(session::Session&)>& change) const {
  const base::Context ctx = base::Context::Background();
  // Null without an agent or when the agent has no queue; the session is then saved directly.
  persist::Queue* queue = agent != nullptr ? agent->Persist() : nullptr;
  // A turn's save still waiting in the queue goes first: the change is made to
  // the session as the turn left it, not to an older copy that would replace it.
  if (queue != nullptr) (void)queue->Barrier(ctx);
  base::Result<session::Session> loaded = sessions->GetSession(ctx, session_id);
  session::Session s;
  // Only "not found" starts a fresh session with the given id. Any other load error stops here,
  // since going on would replace a stored session with an empty one.
  if (loaded) {
    s = std::move(*loaded);
  } else if (loaded.error().Is(base::kNotFound)) {
    s.id = std::string(session_id);
  } else {
    return std::unexpected(loaded.error());
  }
  change(s);
  // The direct path hands the save's own error back to the caller.
  if (queue == nullptr) return sessions->SaveSession(ctx, s);
  // Copied to a local so that the queued function holds the store's pointer and not `this`: the
  // store must outlive the queue's work, the SlashEnv need not.
  session::SessionStore* store = sessions;
  // Carries its own copy of the session, as it may run after this function's locals are gone. The
  // barrier that follows waits for the save, so that a client reloading at once can read the
  // change.
  queue->Enqueue(persist::Op{.key = s.id, .apply = [store, s]() -> base::Result<> {
                               return store->SaveSession(base::Context::Background(), s);
                             }});
  (void)queue->Barrier(ctx);
  return base::Ok();
}

std::string SlashEnv::ReadEffort() const {
  const nlohmann::json prefs = Preferences(PreferencesPath(state_dir));
  auto it = prefs.find("effort");
  // A missing key, a value that is not a string and an empty string all mean "medium". Any other
  // string is returned as it stands, without a check against the three levels.
  if (it == prefs.end() || !it->is_string() || it->get<std::string>().empty()) return "medium";
  return it->get<std::string>();
}

// Reads the preferences, replaces one key and saves the whole object. The level is not checked
// here; Effort does that before calling.
base::Result<> SlashEnv::WriteEffort(std::string_view level) const {
  const std::filesystem::path path = PreferencesPath(state_dir);
  nlohmann::json prefs = nlohmann::json::object();
  // A link planted at the name is not read; the save below replaces it.
  base::Result<std::string> data = base::ReadFile(base::InStateFolder(path), kMaxStateFileBytes);
  // A file that does not exist or leads outside counts as no preferences. Other read errors stop
  // the write, because saving would drop keys that could not be read.
  if (!data && !data.error().Is(base::kNotFound) && !data.error().Is(base::kLeadsOutside)) {
    return std::unexpected(data.error());
  }
  // A blank file holds nothing worth keeping, so it is overwritten without being set aside.
  if (data && !base::TrimSpace(*data).empty()) {
    base::Result<nlohmann::json> parsed = base::ParseJson(*data);
    // Valid JSON of another kind, such as an array, is treated like broken text, since a key can
    // be set only in an object.
    if (parsed && parsed->is_object()) {
      prefs = std::move(*parsed);
    } else {
      // The user's file is kept beside, not overwritten.
      QUOREL_RETURN_IF_ERROR(base::SetAside(path, "bad", base::SystemClock::Get().Now()));
    }
  }
  prefs["effort"] = std::string(level);
  return SavePreferences(path, prefs);
}

commands::Registry BuildSlashCommands() {
  commands::Registry r;
  // Holds `r` by reference, so it must not be used after this function returns.
  auto add = [&r](std::string name, std::vector<std::string> aliases, std::string summary,
                  std::string usage, commands::Handler handler) {
    r.Register(Command{.name = std::move(name),
                       .aliases = std::move(aliases),
                       .summary = std::move(summary),
                       .usage = std::move(usage),
                       .handler = std::move(handler)});
  };
  add("help", {"?"}, "список доступных команд", "/help", Help);
  add("clear", {"cls", "new"}, "очистить историю текущей сессии", "/clear", Clear);
  add("compact", {}, "статистика контекста сессии", "/compact", Compact);
  add("permissions", {"mode", "perm"},
      "показать или сменить режим разрешений (manual/auto/edit/plan/bypass)", "/permissions [mode]",
      Permissions);
  add("rules", {"selfheal"}, "показать правила самокоррекции (.quorel/rules.md)", "/rules", Rules);
  add("effort", {}, "показать или сменить уровень усилий (low/medium/high)",
      "/effort [low|medium|high]", Effort);
  add("cron", {}, "сводка и управление cron-задачами (.quorel/cron.json)", "/cron [list|run <id>]",
      Cron);
  add("todo", {"tasks"}, "показать или изменить список задач (.quorel/todo.json)",
      "/todo [add <текст>|done <id>]", Todo);
  add("mcp", {}, "сводка MCP-серверов: какие запущены и сколько у них инструментов", "/mcp", MCP);
  add("plan", {}, "показать или очистить план (.quorel/plan.md)", "/plan [clear]", Plan);
  add("debug", {}, "внутреннее состояние агента (самодиагностика)", "/debug", Debug);
  add("ctx_viz", {}, "разбивка контекста сессии (заполнение, компакция)", "/ctx_viz", ContextView);
  add("trace", {}, "последние события трассы сессии (журнал цикла для отладки)", "/trace [N]",
      Trace);
  return r;
}

// Writes one line for each event in the given order, for example "- `12:30:05.042` **step** a=x
// n=249".
std::string RenderSlashTrace(const std::vector<trace::Event>& events) {
  std::string out = fmt::format("**Трасса сессии ({} событий):**\n", events.size());
  for (const trace::Event& e : events) {
    const struct tm t = LocalParts(e.ts);
    // The remainder is the part within the second: 1700000000123 ms gives 123. For a time before
    // 1970 it is negative, and adding 1000 below turns -1 into 999, which fits the three-digit
    // field.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(e.ts.time_since_epoch()).count() %
        1000;
    out += fmt::format("- `{:02}:{:02}:{:02}.{:03}` **{}**", t.tm_hour, t.tm_min, t.tm_sec,
                       ms < 0 ? ms + 1000 : ms, e.type);
    // Data of another kind is left out, and the line ends after the event's type.
    if (e.data.is_object()) {
      // nlohmann's object keeps its keys sorted.
      for (const auto& [key, value] : e.data.items())
        out += fmt::format(" {}={}", key, PlainValue(value));
    }
    out += "\n";
  }
  return out;
}

std::string RenderSlashMCP(mcp::Manager& manager) {
  const std::vector<mcp::ServerStatus> servers = manager.Status();
  if (servers.empty()) return "MCP: серверы не сконфигурированы.";
  std::string out = "## MCP-серверы\n\n";
  for (const mcp::ServerStatus& s : servers) {
    // A server disabled after a failure is reported as such even if it is also marked as running,
    // because this test comes first.
    const std::string state = s.tombstoned ? "× отключён после сбоя: " + s.reason
                              : s.running
                                  ? std::string("● в работе")
                                  : std::string("○ не запущен (запустится при первом вызове)");
    out += fmt::format("- **{}** — {}, инструментов: {}\n", s.name, state, s.tools);
  }
  // Drops the last line break. The list is not empty at this point, so the last character is the
  // one added by the loop.
  out.pop_back();
  return out;
}

// Also appended to the answers of "add" and "done", so the user sees the list as it is after the
// change.
std::string RenderSlashTodo(tools::TodoStore& todo) {
  const std::vector<tools::TodoItem> items = todo.List();
  if (items.empty()) return "Список задач пуст. Добавь первую: `/todo add <текст>`.";
  std::string out = fmt::format("**Задачи ({}):**\n", items.size());
  for (const tools::TodoItem& item : items) {
    out += fmt::format("- [{}] #{} — {}\n", item.status, item.id, item.text);
  }
  return out;
}

std::string RenderSlashCron(cron::Scheduler& scheduler) {
  const cron::SchedulerStatus status = scheduler.Status();
  const std::vector<cron::Job> jobs = scheduler.List();
  std::string out = fmt::format("Cron: {} задач, {} активных, running={}.\n", status.jobs,
                                status.enabled, status.running);
  if (jobs.empty()) return out + "Нет cron-задач.";
  out += "\n**Задачи:**\n";
  for (const cron::Job& j : jobs) {
    std::string next = "0001-01-01 00:00";  // never scheduled: due at once
    if (j.next_run != base::kZeroTime) {
      const struct tm t = LocalParts(j.next_run);
      // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01.
      next = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                         t.tm_hour, t.tm_min);
    }
    // Leaves the bracket open, so that a failure count can still go inside it: "(last: error,
    // fail×3)".
    out += fmt::format("- #{} [{}] {} — next {} (last: {}", j.id, j.enabled ? "on" : "off",
                       j.prompt, next, j.last_status.empty() ? "never" : j.last_status);
    if (j.fail_streak > 0) out += fmt::format(", fail×{}", j.fail_streak);
    out += ")\n";
  }
  return out;
}

}  // namespace quorel::app
