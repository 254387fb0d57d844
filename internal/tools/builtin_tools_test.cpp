#include "internal/tools/builtin_tools.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/tools/shell_tools.h"
#include "internal/tools/registry.h"
#include "internal/tools/schema.h"

namespace quorel::tools {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

constexpr std::string_view kPwsh = "/usr/bin/pwsh";

std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> names;
  for (const Tool& t : tools) names.push_back(t.name);
  return names;
}

std::vector<std::string> DefNames(const Registry& r) {
  std::vector<std::string> names;
  for (const provider::ToolDef& d : r.Defs()) names.push_back(d.name);
  return names;
}

TEST(BuiltinToolsTest, RegistrationOrder) {
  const std::vector<std::string> kWithPowerShell = {
      "read",        "write",          "edit",          "bash",        "grep",
      "glob",        "web_search",     "web_fetch",     "batch_fetch", "self_heal",
      "repo_map",    "apply_diff",     "council",       "memory",      "powershell",
      "todo",        "cron",           "self_diagnose", "tool_search", "skill",
      "ask_human",   "list_directory", "move_file",     "delete_file", "get_current_time",
      "convert_time"};
  EXPECT_THAT(Names(BuiltinTools(kPwsh)), ElementsAreArray(kWithPowerShell));
  std::vector<std::string> without = kWithPowerShell;
  std::erase(without, "powershell");
  EXPECT_THAT(Names(BuiltinTools("")), ElementsAreArray(without));
}

TEST(BuiltinToolsTest, DefsWithoutPowerShellListTwentyFiveToolsByName) {
  Registry r;
  RegisterBuiltinTools(r, "");
  EXPECT_EQ(r.List().size(), 25u);
  EXPECT_THAT(DefNames(r),
              ElementsAreArray(
                  {"apply_diff", "ask_human",   "bash",           "batch_fetch", "convert_time",
                   "council",    "cron",        "delete_file",    "edit",        "get_current_time",
                   "glob",       "grep",        "list_directory", "memory",      "move_file",
                   "read",       "repo_map",    "self_diagnose",  "self_heal",   "skill",
                   "todo",       "tool_search", "web_fetch",      "web_search",  "write"}));
}

TEST(BuiltinToolsTest, DefsWithPowerShellListTwentySixTools) {
  Registry r;
  RegisterBuiltinTools(r, kPwsh);
  std::vector<std::string> names = DefNames(r);
  EXPECT_EQ(names.size(), 26u);
  EXPECT_EQ(names[14], "move_file");
  EXPECT_EQ(names[15], "powershell");
  EXPECT_EQ(names[16], "read");
}

TEST(BuiltinToolsTest, DefaultsFollowsPowerShellOnPath) {
  Registry r;
  r.Defaults();
  EXPECT_EQ(r.Get("powershell").has_value(), !FindPowerShell().empty());
  EXPECT_EQ(r.Size(), FindPowerShell().empty() ? 25u : 26u);
}

TEST(BuiltinToolsTest, RegisteringTwiceReplacesRecordsByName) {
  Registry r;
  RegisterBuiltinTools(r, kPwsh);
  RegisterBuiltinTools(r, kPwsh);
  EXPECT_EQ(r.List().size(), 26u);
}

TEST(BuiltinToolsTest, RisksSideEffectsAndFlags) {
  struct Row {
    std::string_view name;
    std::string_view risk;
    std::string_view side_effect;
    bool idempotent;
    bool recoverable;
  };
  const Row kRows[] = {
      {"read", "low", "", true, true},
      {"write", "medium", "creates or overwrites a file", true, false},
      {"edit", "medium", "modifies a file in place", false, false},
      {"bash", "high", "runs an arbitrary shell command (processes, files, network)", false, false},
      {"grep", "low", "", true, true},
      {"glob", "low", "", true, true},
      {"web_search", "low", "external network request", true, true},
      {"web_fetch", "low", "external network request", true, true},
      {"batch_fetch", "low", "external network requests", true, true},
      {"self_heal", "low", "appends a rule to .quorel/rules.md", false, false},
      {"repo_map", "low", "", true, true},
      {"apply_diff", "medium", "modifies a file in place", false, false},
      {"council", "medium",
       "calls external council models (N ролей + синтез; deep — до max_rounds советов)", false,
       true},
      {"memory", "medium", "writes .quorel/memory/*.md", false, true},
      {"powershell", "high", "runs an arbitrary PowerShell script (processes, files, network)",
       false, false},
      {"todo", "low", "writes .quorel/todo.json", false, true},
      {"cron", "medium", "schedules background LLM tasks; runs prompts automatically", false, true},
      {"self_diagnose", "low", "read-only introspection of agent state", true, true},
      {"tool_search", "low", "reads the tool catalog and widens this session's visible tools", true,
       true},
      {"skill", "low", "reads an instruction file from the skills folder", true, true},
      {"ask_human", "low", "", false, true},
      {"list_directory", "low", "", true, true},
      {"move_file", "medium", "moves or renames a file/directory", false, true},
      {"delete_file", "destructive", "permanently deletes a file", false, false},
      {"get_current_time", "low", "", true, true},
      {"convert_time", "low", "", true, true},
  };
  std::vector<Tool> tools = BuiltinTools(kPwsh);
  ASSERT_EQ(tools.size(), std::size(kRows));
  for (size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    const Row& row = kRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(t.name, row.name);
    EXPECT_EQ(t.risk, row.risk);
    EXPECT_EQ(t.side_effect, row.side_effect);
    EXPECT_EQ(t.idempotent, row.idempotent);
    EXPECT_EQ(t.recoverable, row.recoverable);
    EXPECT_FALSE(t.external);
    EXPECT_EQ(t.server, "");
    EXPECT_FALSE(t.description.empty());
    EXPECT_TRUE(t.handler != nullptr);
  }
}

TEST(BuiltinToolsTest, EverySchemaIsAnObjectSchemaWithItsPropertiesRequired) {
  for (const Tool& t : BuiltinTools(kPwsh)) {
    SCOPED_TRACE(t.name);
    base::Result<nlohmann::json> schema = base::ParseJson(t.input_schema);
    ASSERT_TRUE(schema.has_value()) << t.input_schema;
    EXPECT_EQ((*schema)["type"], "object");
    if (schema->contains("required")) {
      for (const auto& name : (*schema)["required"]) {
        EXPECT_TRUE((*schema)["properties"].contains(name.get<std::string>())) << name;
      }
    }
  }
}

TEST(BuiltinToolsTest, CanonicalSchemasSentToTheModel) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  const Case
      kCases
          [] =
              {
                  {"get_current_time",
                   R"json({"properties":{},"required":[],"type":"object"})json"},
                  {"convert_time",
                   R"json({"properties":{"time":{"description":"RFC3339 or unix seconds","type":"string"},"to_tz":{"description":"IANA timezone, e.g. Europe/Moscow","type":"string"}},"required":["time","to_tz"],"type":"object"})json"},
                  {"batch_fetch",
                   R"json({"properties":{"max_chars":{"description":"Max chars to keep per URL (default 2000)","type":"number"},"urls":{"description":"List of URLs to fetch","items":{"type":"string"},"type":"array"},"workers":{"description":"Max parallel fetches (default 4)","type":"number"}},"required":["urls"],"type":"object"})json"},
                  {"ask_human",
                   R"json({"properties":{"default":{"description":"What you will do if no answer arrives within the timeout (shown to the human with the question). Omit when there is no safe default.","type":"string"},"options":{"description":"Optional choices shown as buttons; leave empty for a free-form answer","items":{"type":"string"},"type":"array"},"question":{"description":"The question to ask, in the human's language","type":"string"},"timeout_seconds":{"description":"How long to wait for the answer, in seconds (default 300, max 3600)","type":"number"}},"required":["question"],"type":"object"})json"},
                  {"repo_map",
                   R"json({"properties":{"depth":{"description":"Max directory depth from root (default 4)","type":"number"},"include_tests":{"description":"Include test files (default false)","type":"boolean"},"path":{"description":"Directory to map (default: workspace root)","type":"string"}},"required":[],"type":"object"})json"},
                  {"todo", R"json({"properties":{"action":{"description":"Действие","enum":["add","update","list"],"type":"string"},"id":{"description":"ID задачи (action=update)","type":"string"},"status":{"description":"Новый статус (action=update)","enum":["open","in_progress","done"],"type":"string"},"text":{"description":"Текст задачи (action=add)","type":"string"}},"required":["action"],"type":"object"})json"},
                  {"cron",
                   R"json({"properties":{"action":{"description":"Действие","enum":["status","list","add","update","remove","run"],"type":"string"},"enabled":{"description":"Включить/выключить (action=update)","type":"boolean"},"id":{"description":"ID задачи (action=update/remove/run)","type":"string"},"prompt":{"description":"Что выполнить (action=add/update)","type":"string"},"recurring":{"description":"Повторять (action=add; false = one-shot)","type":"boolean"},"schedule":{"description":"5-польный cron, напр. '*/30 * * * *' или '30 14 * * *' (action=add/update)","type":"string"}},"required":["action"],"type":"object"})json"},
                  {"self_diagnose",
                   R"json({"properties":{"scope":{"description":"диапазон отчёта: context|cache|issues|loop|all","type":"string"}},"type":"object"})json"},
                  {"tool_search",
                   R"json({"properties":{"query":{"description":"what you want to do, in plain words","type":"string"}},"required":["query"],"type":"object"})json"},
                  {"skill",
                   R"json({"properties":{"name":{"description":"skill name from the SKILLS section","type":"string"}},"required":["name"],"type":"object"})json"},
              };
  Registry r;
  RegisterBuiltinTools(r, kPwsh);
  std::vector<provider::ToolDef> defs = r.Defs();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(defs.begin(), defs.end(),
                           [&](const provider::ToolDef& d) { return d.name == c.name; });
    ASSERT_NE(it, defs.end());
    EXPECT_EQ(it->input_schema, c.want);
  }
}

TEST(BuiltinToolsTest, PowerShellDescriptionCarriesTheEditionGuide) {
  Tool seven = PowerShellTool("/opt/microsoft/powershell/7/pwsh");
  EXPECT_EQ(seven.description,
            "Выполняет PowerShell-скрипт на Windows. pwsh (PowerShell 7+): поддерживает &&, ||, "
            "тернарники, конвейеры как в bash. Скрипт выполняется через -Command.");
  EXPECT_THAT(PowerShellEditionGuide(""), StartsWith("powershell 5.1: "));
  EXPECT_THAT(PowerShellEditionGuide("/usr/bin/powershell"), StartsWith("powershell 5.1: "));
}

TEST(BuiltinToolsTest, PendingToolsAnswerUnavailableUntilWired) {
  Registry r;
  RegisterBuiltinTools(r, "");
  ToolOutput out = r.Execute(base::Context::Background(), "read", R"({"path":"/x"})");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(base::kUnavailable));
  EXPECT_EQ(out.error->What(), "tool read is not available in this build");

  ASSERT_TRUE(r.SetHandler("read", [](const base::Context&, std::string_view) -> ToolOutput {
                 return "content";
               }).has_value());
  EXPECT_EQ(r.Execute(base::Context::Background(), "read", "{}").text, "content");
}

}  // namespace
}  // namespace quorel::tools
