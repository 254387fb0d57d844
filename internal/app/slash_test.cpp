#include "internal/app/slash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/service.h"
#include "internal/app/testing/fake_agent_port.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/cron/scheduler.h"
#include "internal/mcp/manager.h"
#include "internal/persist/queue.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/tools/state/todo_store.h"
#include "internal/trace/writer.h"

namespace quorel::app {
namespace {

using base::Context;
using base::testing::TempDir;
using testing::FakeAgentPort;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Members are destroyed in reverse order: the service before the store it uses, the store before
// its secret box, and the temporary folders last. The database and key live in a folder apart from
// the workspace.
class SlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::NewStore(Context::Background(), user_ / "quorel.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    store_->SetSecretBox(&box_);
    session::Session s{.id = "s1", .name = "seeded", .model = "m", .mode = "auto"};
    // Two messages, one of them empty, so that /compact can be seen to count both while only the
    // first adds characters.
    s.messages = {{.role = "user", .content = "привет мир"}, {.role = "assistant", .content = ""}};
    ASSERT_TRUE(store_->SaveSession(Context::Background(), s).has_value());
    service_ = std::make_unique<Service>(
        ServiceConfig{.agent = &agent_, .sessions = store_.get(), .state_dir = ws_ / ".quorel"});
  }
  void TearDown() override {
    // The service goes first, as it works on the store that is closed after it.
    ASSERT_TRUE(service_->Close().has_value());
    (void)store_->Close();
  }

  // The answer to a command text in session "s1".
  commands::Result Run(std::string_view text) {
    // Two layers: an error means the command failed, and an empty optional means the text is not a
    // command at all.
    base::Result<std::optional<commands::Result>> r = service_->Slash("s1", text);
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().What();
    // Gives the caller a recognisable text to compare instead of dereferencing an empty result.
    if (!r || !*r) return {.text = "<not a command>", .reload = false};
    return **r;
  }
  session::Session Stored() { return store_->GetSession(Context::Background(), "s1").value(); }

  TempDir ws_;
  TempDir user_;
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  FakeAgentPort agent_;
  std::unique_ptr<session::SqliteSessionStore> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(SlashTest, HelpListsEveryCommandOnceByName) {
  const std::string help = Run("/?").text;
  // /clear leads because the list is sorted by name, although /help is registered first.
  EXPECT_THAT(help,
              StartsWith("Доступные команды:\n\n**/clear** — очистить историю текущей сессии\n"
                         "    `/clear`\n"));
  std::vector<std::string> order;
  for (size_t at = help.find("**/"); at != std::string::npos; at = help.find("**/", at + 1)) {
    order.push_back(help.substr(at + 3, help.find("**", at + 3) - at - 3));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"clear", "compact", "cron", "ctx_viz", "debug",
                                             "effort", "help", "mcp", "permissions", "plan",
                                             "rules", "todo", "trace"}));
  EXPECT_EQ(Run("/help").text, help);
  // Only what the user needs: no notes of the developers, no English jargon.
  for (std::string_view note : {"P1#", "lazy", "tombstone", "stdio", "debug-"}) {
    EXPECT_EQ(help.find(note), std::string::npos) << note;
  }
  // Not a registered name: an ordinary message.
  EXPECT_FALSE(service_->Slash("s1", "/HELP").value().has_value());
  // Command names are matched with their letter case and as whole words, so a path at the start of
  // a message stays a message.
  EXPECT_FALSE(service_->Slash("s1", "/etc/hosts — что это?").value().has_value());
}

// The agent is there but its components are null, so each of those commands must name what is
// switched off. Refused values and a repeated mode belong here too, since they must not ask for a
// reload.
TEST_F(SlashTest, AnswersWithoutComponents) {
  struct Case {
    std::string_view text;
    std::string_view answer;
  };
  const Case cases[] = {
      {"/compact",
       "Контекст сессии: **2 сообщений**, ~10 символов. Авто-компакция сворачивает "
       "старые tool-выводы при превышении порога; принудительная head/tail-компакция "
       "— в P1#7."},
      {"/permissions",
       "Текущий режим разрешений: **auto**.\nСменить: `/permissions "
       "manual|auto|edit|plan|bypass`."},
      {"/perm auto", "Режим уже **auto**."},
      {"/mode root", "Неизвестный режим \"root\". Допустимые: manual, auto, edit, plan, bypass."},
      {"/effort", "Уровень усилий: **medium**. Сменить: `/effort low|medium|high`."},
      {"/effort max", "Неизвестный уровень. Допустимые: low, medium, high."},
      {"/cron", "Cron-планировщик отключён (агент запущен без .quorel/cron.json)."},
      {"/todo", "Todo-хранилище отключено (агент запущен без .quorel/todo.json)."},
      {"/mcp", "MCP отключён (нет .quorel/mcp.json или --mcp)."},
      {"/plan",
       "Плана нет (`.quorel/plan.md`). В plan-режиме агент пишет план сюда: "
       "`/permissions plan`, затем `write` в `.quorel/plan.md`."},
      {"/trace", "Трасса отключена."},
      {"/debug", "debug of s1"},
      {"/ctx_viz", "context of s1"},
  };
  for (const Case& c : cases) {
    const commands::Result r = Run(c.text);
    EXPECT_EQ(r.text, c.answer) << c.text;
    EXPECT_FALSE(r.reload) << c.text;
  }
}

TEST_F(SlashTest, ClearAndPermissionsChangeTheSessionAndAskForAReload) {
  // The argument is in capitals on purpose: unlike the command name, it is lowered before the
  // check.
  commands::Result r = Run("/permissions BYPASS");
  EXPECT_EQ(r.text, "Режим разрешений: **auto** → **bypass**.");
  EXPECT_TRUE(r.reload);
  EXPECT_EQ(Stored().mode, "bypass");

  r = Run("/cls");
  EXPECT_EQ(r.text, "История сессии очищена. Новый ход начнётся с чистого контекста.");
  EXPECT_TRUE(r.reload);
  EXPECT_TRUE(Stored().messages.empty());
  // Clearing removes the messages only; the mode set just before survives.
  EXPECT_EQ(Stored().mode, "bypass");
}

TEST_F(SlashTest, ACommandAfterATurnKeepsTheTurnsWaitingSave) {
  // The writer never ticks on its own: the turn's save waits until a barrier.
  base::testing::FakeClock clock;
  // Driven by the fake clock, which nobody advances, so only a barrier can get the queued save
  // written.
  std::unique_ptr<persist::Queue> queue = persist::Queue::New(clock).value();
  agent_.queue = queue.get();
  // The two seeded messages and the two added below make the four expected at the end.
  session::Session turn = Stored();
  turn.messages.push_back({.role = "user", .content = "ещё вопрос"});
  turn.messages.push_back({.role = "assistant", .content = "ответ"});
  queue->Enqueue({.key = "s1", .apply = [this, turn] {
                    return store_->SaveSession(Context::Background(), turn);
                  }});
  // The command has to flush the turn's save before loading. Had it loaded first, it would have
  // changed the old session of two messages, and saving that would have lost the turn.
  ASSERT_TRUE(Run("/permissions plan").reload);
  EXPECT_EQ(Stored().mode, "plan");
  EXPECT_EQ(Stored().messages.size(), 4u);
  // The queue is local and dies with this test, while the agent lives on until after TearDown, so
  // the pointer is taken back.
  agent_.queue = nullptr;
}

TEST_F(SlashTest, EffortKeepsOtherPreferencesAndSetsAsideABrokenFile) {
  ws_.Write(".quorel/preferences.json", R"({"language":"ru","effort":"low"})");
  EXPECT_EQ(Run("/effort HIGH").text, "Уровень усилий: **low** → **high**.");
  // The other key is kept. The keys come out sorted, so "effort" stands before "language" although
  // the input had them the other way round.
  EXPECT_EQ(ws_.Read(".quorel/preferences.json"),
            "{\n  \"effort\": \"high\",\n  \"language\": \"ru\"\n}");

  // An array cut short cannot be parsed, so the old level reads as "medium" and the file has to be
  // moved away before the new one is written.
  ws_.Write(".quorel/preferences.json", "[1, 2");
  EXPECT_EQ(Run("/effort low").text, "Уровень усилий: **medium** → **low**.");
  EXPECT_EQ(ws_.Read(".quorel/preferences.json"), "{\n  \"effort\": \"low\"\n}");
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(ws_ / ".quorel")) {
    if (e.path().filename().string().starts_with("preferences.json.bad-")) ++kept;
  }
  // Exactly one: the first change, made to a valid file, must not have set anything aside. Only
  // the prefix is compared, since the rest of the name depends on the time.
  EXPECT_EQ(kept, 1);
}

TEST_F(SlashTest, RulesAndPlanFiles) {
  // The service seeds a guide; without the file the command says where it belongs.
  EXPECT_THAT(Run("/rules").text, StartsWith("**Правила самокоррекции:**\n\n"));
  std::filesystem::remove(ws_ / ".quorel/rules.md");
  EXPECT_EQ(Run("/rules").text, "Файл правил не найден (ожидается `.quorel/rules.md`).");
  // 1999 two-byte letters and one more: the cut at 4000 bytes keeps whole letters.
  std::string rules(1999 * 2, ' ');
  // Swaps each pair of spaces for one two-byte letter, so the length stays 3998 bytes.
  for (size_t i = 0; i < rules.size(); i += 2) rules.replace(i, 2, "ж");
  // After trimming, 2001 letters take 4002 bytes, and the cut at 4000 leaves 2000 of them. If the
  // leading line break were counted, only 1999 would fit.
  ws_.Write(".quorel/rules.md", "\n" + rules + "жж\n");
  const std::string shown = Run("/selfheal").text;
  EXPECT_EQ(shown, "**Правила самокоррекции:**\n\n" + rules + "ж" +
                       "\n\n…обрезано, полный файл: `.quorel/rules.md`");
  ws_.Write(".quorel/rules.md", "  \n");
  EXPECT_EQ(Run("/rules").text, "`.quorel/rules.md` пуст.");

  ws_.Write(".quorel/plan.md", "\n1. шаг\n");
  EXPECT_EQ(Run("/plan").text, "**Текущий план:**\n\n1. шаг");
  EXPECT_EQ(Run("/plan CLEAR").text, "План очищен (`.quorel/plan.md` пуст).");
  // Clearing leaves an empty file rather than deleting it, which is why the next answer says the
  // plan is empty and not that there is none.
  EXPECT_EQ(ws_.Read(".quorel/plan.md"), "");
  EXPECT_EQ(Run("/plan").text, "`.quorel/plan.md` пуст.");
}

TEST_F(SlashTest, TodoCommands) {
  tools::TodoStore todo(ws_ / ".quorel/todo.json");
  agent_.todo = &todo;
  EXPECT_EQ(Run("/todo").text, "Список задач пуст. Добавь первую: `/todo add <текст>`.");
  EXPECT_EQ(Run("/todo add").text, "Использование: `/todo add <текст>`.");
  // Uses the alias and uneven spacing: the words are joined again with single spaces before the
  // task is stored.
  EXPECT_EQ(Run("/tasks add  купить   хлеб").text,
            "Добавлено: #1 — купить хлеб (open).\n\n**Задачи (1):**\n- [open] #1 — купить хлеб\n");
  EXPECT_EQ(Run("/todo close 1").text,
            "#1 → done.\n\n**Задачи (1):**\n- [done] #1 — купить хлеб\n");
  EXPECT_EQ(Run("/todo done").text, "Использование: `/todo done <id>`.");
  // An unknown id gives a normal answer that mentions it; Run would report a failed command.
  EXPECT_THAT(Run("/todo done 99").text, HasSubstr("99"));
  EXPECT_EQ(Run("/todo drop 1").text,
            "Неизвестное действие. Доступно: `/todo`, `/todo add <текст>`, `/todo done <id>`.");
  EXPECT_THAT(ws_.Read(".quorel/todo.json"), HasSubstr("купить хлеб"));
}

TEST_F(SlashTest, CronCommands) {
  cron::Scheduler scheduler(ws_ / ".quorel/cron.json");
  agent_.cron = &scheduler;
  EXPECT_EQ(Run("/cron").text, "Cron: 0 задач, 0 активных, running=false.\nНет cron-задач.");
  // Daily at 09:00. The date of the next run depends on the day of the test, so only the time is
  // compared below.
  ASSERT_TRUE(scheduler.Add("отчёт", "0 9 * * *", true).has_value());
  const std::string list = Run("/cron LIST").text;
  EXPECT_THAT(list, StartsWith("Cron: 1 задач, 1 активных, running=false.\n\n**Задачи:**\n"
                               "- #1 [on] отчёт — next "));
  EXPECT_THAT(list, HasSubstr(" 09:00 (last: never)\n"));
  EXPECT_EQ(Run("/cron run").text, "Использование: `/cron run <id>`.");
  // The scheduler's own error text reaches the user as the answer.
  EXPECT_THAT(Run("/cron run 7").text, HasSubstr("cron job \"7\" not found"));
  EXPECT_EQ(Run("/cron stop").text, "Неизвестное действие. Доступно: `/cron`, `/cron run <id>`.");
  scheduler.Close();
}

TEST_F(SlashTest, TraceCountsAndRendering) {
  trace::Writer writer;
  agent_.trace = &writer;
  EXPECT_EQ(Run("/trace").text, "Событий трассы пока нет — отправь сообщение, чтобы заполнить.");
  const base::WallTime t0 = base::SystemClock::Get().Now();
  // More events than the largest allowed count of 200, so each result is decided by the argument
  // and not by running out of events.
  for (int i = 0; i < 250; ++i) {
    writer.Append(
        trace::Event{.session_id = "s1", .ts = t0, .type = "step", .data = {{"n", i}, {"a", "x"}}});
  }
  auto count = [this](std::string_view text) {
    const std::string out = Run(text).text;
    // One line break belongs to the heading, the others to the events.
    return std::count(out.begin(), out.end(), '\n') - 1;
  };
  // No argument, a number below or above the range and a word all fall back to 20.
  for (std::string_view text : {"/trace", "/trace 0", "/trace 500", "/trace abc"}) {
    EXPECT_EQ(count(text), 20) << text;
  }
  EXPECT_EQ(count("/trace 200"), 200);
  const std::string last = Run("/trace 1").text;
  EXPECT_THAT(last, StartsWith("**Трасса сессии (1 событий):**\n- `"));
  // The newest event is the one numbered 249. Its keys print in sorted order, a before n, and the
  // string value has no quotes.
  EXPECT_THAT(last, HasSubstr("` **step** a=x n=249\n"));
}

TEST_F(SlashTest, McpSummary) {
  mcp::Manager manager;
  agent_.mcp = &manager;
  EXPECT_EQ(Run("/mcp").text, "MCP: серверы не сконфигурированы.");
  // Registered with b first, to show that the summary is sorted by name. Registering starts
  // neither server, so both report zero tools.
  const mcp::Server servers[] = {{.name = "b-docs", .command = "true"},
                                 {.name = "a-files", .command = "true"}};
  manager.RegisterAll(servers);
  EXPECT_EQ(Run("/mcp").text,
            "## MCP-серверы\n\n- **a-files** — ○ не запущен (запустится при первом вызове), инструментов: 0\n"
            "- **b-docs** — ○ не запущен (запустится при первом вызове), инструментов: 0");
}

}  // namespace
}  // namespace quorel::app
