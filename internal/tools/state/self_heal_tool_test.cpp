/*
 * Runs the three self_heal operations on temporary workspaces and compares rules files and
 * messages, mostly to the byte. Most tests call the functions directly with a fixed time; one goes
 * through the registered tool and therefore has to switch the process-wide root. The last test
 * adds from several threads at once to show that the lock keeps every entry.
 */
#include "internal/tools/state/self_heal_tool.h"

#include <filesystem>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apppaths/apppaths.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tools/builtin_tools.h"
#include "internal/tools/registry.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 2026-03-04 12:00 UTC: the same calendar day in every zone from -11 to +11.
const base::WallTime kNoon =
    std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + std::chrono::hours(12);

const base::Context kCtx = base::Context::Background();

std::string Rules(const base::testing::TempDir& dir) { return dir.Read(".quorel/rules.md"); }

TEST(SelfHealTest, AddAppendsAFixedEntry) {
  base::testing::TempDir dir;
  // The missing newline makes the add repair the last line first, so the expected file has
  // "тесты.\n" and then the entry's own blank line.
  dir.Write(".quorel/rules.md", "# Правила проекта\n\nПиши тесты.");  // no trailing newline
  // The observation is padded with spaces to show that the entry stores it trimmed, and the empty
  // canary selects the dated status.
  base::Result<std::string> out = SelfHealAdd(kCtx, dir.path(),
                                              SelfHealRule{.observation = " build broke on CI ",
                                                           .root_cause = "stale cache",
                                                           .rule = "clear cache",
                                                           .test = "rerun CI",
                                                           .canary = ""},
                                              kNoon);
  ASSERT_TRUE(out) << out.error().What();
  const std::string entry =
      "\n## stale cache\n\n"
      "- **Статус:** ✅ ПОЧИНЕНО (2026-03-04)\n"
      "- **Ошибка:** build broke on CI\n"
      "- **Корень:** stale cache\n"
      "- **Правило:** clear cache\n"
      "- **Проверка:** rerun CI\n";
  EXPECT_EQ(Rules(dir), "# Правила проекта\n\nПиши тесты.\n" + entry);
  // The reply repeats the entry exactly as it was written to the file.
  EXPECT_EQ(*out, "Rule appended to " + (dir / ".quorel/rules.md").string() + ":\n" + entry);
}

// Covers the placeholder heading, the pending status, and the optional lines: a blank root cause
// or test leaves no line behind. Starting from an empty folder also shows that the add creates
// .quorel itself.
TEST(SelfHealTest, AddWithoutRootCauseButWithCanaryIsPending) {
  base::testing::TempDir dir;  // no rules file and no .quorel folder yet
  ASSERT_TRUE(SelfHealAdd(
      kCtx, dir.path(),
      SelfHealRule{.observation = "flaky login", .rule = "retry once", .canary = "login-smoke"},
      kNoon));
  EXPECT_EQ(Rules(dir),
            "\n## Без названия\n\n"
            "- **Статус:** ⏳ В ПРОВЕРКЕ (canary: login-smoke)\n"
            "- **Ошибка:** flaky login\n"
            "- **Правило:** retry once\n"
            "- **Canary:** login-smoke\n");
}

TEST(SelfHealTest, AddRefusesMissingFieldsAndSkipsDuplicates) {
  base::testing::TempDir dir;
  // Ordinary prose without any entry, to show that the duplicate search is not limited to
  // observation lines.
  dir.Write(".quorel/rules.md", "Users said: never ship on Friday\n");
  base::Result<std::string> missing =
      SelfHealAdd(kCtx, dir.path(), SelfHealRule{.observation = "  ", .rule = " r "}, kNoon);
  ASSERT_FALSE(missing);
  // The quoted values are the trimmed ones: two spaces are reported as "" and " r " as "r".
  EXPECT_EQ(missing.error().What(),
            R"(self_heal: observation and rule are required (got obs="" rule="r"))");

  base::Result<std::string> duplicate = SelfHealAdd(
      kCtx, dir.path(), SelfHealRule{.observation = "ship on Friday", .rule = "don't"}, kNoon);
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(*duplicate, "Rule already exists in " + (dir / ".quorel/rules.md").string() +
                            " — skipping (duplicate of \"ship on Friday\")");
  // Neither the refused call nor the skipped one changed the file.
  EXPECT_EQ(Rules(dir), "Users said: never ship on Friday\n");
}

// A folder stands in the place of rules.md, so the read fails with something other than "not
// found". It has to be moved as a whole, with the note inside intact, before a new file can take
// the name.
TEST(SelfHealTest, AnUnreadableRulesFileIsKeptAside) {
  base::testing::TempDir dir;
  // Something that cannot be read as a file, whatever the user's rights.
  dir.Write(".quorel/rules.md/notes.txt", "my precious rules\n");
  base::testing::LogCapture log;
  ASSERT_TRUE(SelfHealAdd(kCtx, dir.path(), SelfHealRule{.observation = "o", .rule = "r"}, kNoon));
  std::vector<fs::path> kept;
  // The new name ends in a time, so the test looks for the prefix and expects exactly one match.
  for (const auto& entry : fs::directory_iterator(dir / ".quorel")) {
    if (entry.path().filename().string().starts_with("rules.md.corrupt-")) {
      kept.push_back(entry.path());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(dir.Read(fs::relative(kept[0] / "notes.txt", dir.path()).string()),
            "my precious rules\n");
  EXPECT_TRUE(log.Contains("[tool] self_heal: "));
  // The log names the new location, which is how a user can find the old rules again.
  EXPECT_TRUE(log.Contains(kept[0].string()));
  EXPECT_THAT(Rules(dir), HasSubstr("- **Ошибка:** o\n"));
}

// Goes through the replies in order by growing the same workspace: no rules file, a file without
// observations, observations without a log, and finally a log with matches.
TEST(SelfHealTest, CheckFindsRecurrencesInTheSessionLog) {
  base::testing::TempDir dir;
  const std::string rules = (dir / ".quorel/rules.md").string();
  const std::string log = (dir / ".quorel/context/session-log.md").string();
  EXPECT_EQ(*SelfHealCheck(dir.path()), "No rules file at " + rules + " — nothing to check");

  dir.Write(".quorel/rules.md", "# Rules\n- be nice\n");
  EXPECT_EQ(*SelfHealCheck(dir.path()), "No rules to check");

  // The first observation is indented, which must not hide it; the count of 3 in the reply proves
  // it was collected.
  dir.Write(".quorel/rules.md",
            "## a\n  - **Ошибка:** timeout\n## b\n- **Ошибка:** crash\n## c\n- **Ошибка:** oom\n");
  EXPECT_EQ(*SelfHealCheck(dir.path()), "Checked 3 rule(s) against " + log + " — no recurrences");
  dir.Write(".quorel/context/session-log.md", "turn 4: request timeout again\n---\noom killer\n");
  // "timeout" and "oom" occur in the log and "crash" does not, so two of the three are listed, in
  // file order.
  EXPECT_EQ(*SelfHealCheck(dir.path()),
            "⚠ Possible recurrence of 2 rule(s) in session log:\n- timeout\n- oom");
}

// Two pending rules and one closed rule share the file, so a verify that ignored entry bounds
// would change the wrong status. The failures afterwards run on the same file and depend on the
// successful verify before them.
TEST(SelfHealTest, VerifyClosesOnlyTheMatchingPendingRule) {
  base::testing::TempDir dir;
  for (std::string_view obs : {"first failure", "second failure"}) {
    ASSERT_TRUE(SelfHealAdd(
        kCtx, dir.path(), SelfHealRule{.observation = std::string(obs), .rule = "r", .canary = "c"},
        kNoon));
  }
  ASSERT_TRUE(
      SelfHealAdd(kCtx, dir.path(), SelfHealRule{.observation = "fixed one", .rule = "r"}, kNoon));
  const std::string before = Rules(dir);

  base::Result<std::string> out = SelfHealVerify(kCtx, dir.path(), " second failure ");
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, "Rule \"second failure\" verified — canary пройден.");
  const std::string after = Rules(dir);
  const size_t first = after.find("- **Ошибка:** first failure");
  ASSERT_NE(first, std::string::npos);
  // Everything above the first observation includes that entry's status line, which must still be
  // pending.
  EXPECT_THAT(after.substr(0, first), HasSubstr("В ПРОВЕРКЕ (canary: c)"));
  EXPECT_THAT(after.substr(0, first), Not(HasSubstr("ПРОВЕРЕНО")));
  EXPECT_THAT(after, HasSubstr("- **Статус:** ✅ ПРОВЕРЕНО (canary)\n- **Ошибка:** second failure"));
  // Sizes are in bytes. The difference equals that of the two status texts, so nothing else was
  // added or lost when the lines were joined again.
  EXPECT_EQ(after.size(), before.size() - std::string("⏳ В ПРОВЕРКЕ (canary: c)").size() +
                              std::string("✅ ПРОВЕРЕНО (canary)").size());

  struct Case {
    std::string_view observation;
    std::string want;
  };
  const std::string path = (dir / ".quorel/rules.md").string();
  // "fixed one" never had a canary and "second failure" was closed above, so both lack a pending
  // status. The blank observation is refused instead of matching at the start of the file.
  const Case failures[] = {
      {"fixed one", R"(rule "fixed one" has no pending canary status to verify)"},
      {"second failure", R"(rule "second failure" has no pending canary status to verify)"},
      {"never seen", "rule with observation \"never seen\" not found in " + path},
      {"  ", "self_heal verify requires observation"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.observation);
    base::Result<std::string> r = SelfHealVerify(kCtx, dir.path(), c.observation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }

  // With no rules file at all the message names the path, and the cause is kept out of its text.
  base::testing::TempDir empty;
  base::Result<std::string> none = SelfHealVerify(kCtx, empty.path(), "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no rules file at " + (empty / ".quorel/rules.md").string());
}

// The hit is on line index 3; the walk back stops at "## x" and leaves the intro alone. The
// replaced status line needs its '\r' put back, or the file would end up with mixed line ends.
TEST(SelfHealTest, VerifyKeepsCrlfLines) {
  base::testing::TempDir dir;
  dir.Write(".quorel/rules.md",
            "intro\r\n## x\r\n- **Статус:** ⏳ В ПРОВЕРКЕ (canary: t)\r\n- **Ошибка:** boom\r\n");
  ASSERT_TRUE(SelfHealVerify(kCtx, dir.path(), "boom"));
  EXPECT_EQ(Rules(dir),
            "intro\r\n## x\r\n- **Статус:** ✅ ПРОВЕРЕНО (canary)\r\n- **Ошибка:** boom\r\n");
}

TEST(SelfHealTest, TheToolWorksOnTheWorkspaceRoot) {
  base::testing::TempDir dir;
  // The root is shared by the whole process, so it is remembered here and put back at the end for
  // the tests that follow.
  const fs::path old_root = apppaths::Root();
  apppaths::SetRoot(dir.path().string());
  Registry registry;
  RegisterBuiltinTools(registry, "");
  std::optional<Tool> tool = registry.Get("self_heal");
  ASSERT_TRUE(tool);
  const ToolHandler handler = tool->handler;

  // "remove" is no known mode and therefore adds.
  ToolOutput added = handler(kCtx, R"({"mode":"remove","observation":"disk full","rule":"prune"})");
  ASSERT_TRUE(added.ok()) << added.error->What();
  EXPECT_THAT(added.text, StartsWith("Rule appended to "));
  dir.Write(".quorel/context/session-log.md", "disk full at 3am");
  ToolOutput checked = handler(kCtx, R"({"mode":"CHECK"})");
  EXPECT_EQ(checked.text, "⚠ Possible recurrence of 1 rule(s) in session log:\n- disk full");
  // The mode matched despite its capital letter, since the error comes from the verify itself: the
  // rule was added without a canary and has nothing pending.
  ToolOutput verified = handler(kCtx, R"({"mode":"Verify","observation":"disk full"})");
  ASSERT_FALSE(verified.ok());
  EXPECT_THAT(verified.error->What(), HasSubstr("no pending canary"));
  ToolOutput bad = handler(kCtx, R"({"mode": 1})");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error->What(), StartsWith("invalid args: "));
  apppaths::SetRoot(old_root.string());
}

// Each thread adds a different observation, so none is skipped as a duplicate, and a lost update
// would show up as a missing number.
TEST(SelfHealConcurrentTest, ParallelAddsKeepEveryRule) {
  base::testing::TempDir dir;
  constexpr int kThreads = 8;
  {
    // The jthreads join when this block ends, so the file is read after all adds have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&dir, t] {
        EXPECT_TRUE(SelfHealAdd(
            kCtx, dir.path(),
            SelfHealRule{.observation = "failure number " + std::to_string(t) + "!", .rule = "r"},
            kNoon));
      });
    }
  }
  const std::string rules = Rules(dir);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_THAT(rules, HasSubstr("failure number " + std::to_string(t) + "!"));
  }
  // Each entry ends with one newline and the next begins with one, so three in a row would mean a
  // spacing error between entries.
  EXPECT_THAT(rules, Not(HasSubstr("\n\n\n")));
}

}  // namespace
}  // namespace quorel::tools
