/*
 * Pins down the built-in tool catalogue from two sides: the records themselves and the behaviour
 * of their handlers. The record tests compare names, order, risks, flags and schemas with tables
 * written out by hand, so a change to a record needs the matching change here. The behaviour tests
 * fill a Registry through RegisterBuiltinTools and call Execute with JSON text, against a
 * TestWorkspace folder whose context tells the tools where to work. Expected failures are told
 * apart by the kind or exact text of the error, since a tool can fail for several reasons.
 */
#include "internal/tools/builtin_tools.h"

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/registry.h"
#include "internal/tools/schema.h"
#include "internal/tools/shell/shell_tools.h"
#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passed wherever a test wants the powershell record present. A non-empty path is enough to
// include that record, so the catalogue tests do not depend on what the machine has installed.
constexpr std::string_view kPwsh = "/usr/bin/pwsh";

// Keeps the order of the input, so that a comparison of the result also checks registration order.
std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> names;
  for (const Tool& t : tools) names.push_back(t.name);
  return names;
}

// Keeps the order in which Defs() returns the definitions, so callers can check the sorting as
// well as the names.
std::vector<std::string> DefNames(const Registry& r) {
  std::vector<std::string> names;
  for (const provider::ToolDef& d : r.Defs()) names.push_back(d.name);
  return names;
}

TEST(BuiltinToolsTest, RegistrationOrder) {
  // This is registration order, grouped as the catalogue builds it and not alphabetical. The table
  // in RisksSideEffectsAndFlags is matched by position and has to follow the same order.
  const std::vector<std::string> kWithPowerShell = {
      "read",        "write",          "edit",          "bash",        "grep",
      "glob",        "web_search",     "web_fetch",     "batch_fetch", "self_heal",
      "repo_map",    "apply_diff",     "council",       "memory",      "powershell",
      "todo",        "cron",           "self_diagnose", "tool_search", "skill",
      "ask_human",   "list_directory", "move_file",     "delete_file", "get_current_time",
      "convert_time"};
  EXPECT_THAT(Names(BuiltinTools(kPwsh)), ElementsAreArray(kWithPowerShell));
  std::vector<std::string> without = kWithPowerShell;
  // std::erase drops the one matching name and keeps the others in order, so the second check also
  // proves that leaving out powershell shifts nothing else.
  std::erase(without, "powershell");
  EXPECT_THAT(Names(BuiltinTools("")), ElementsAreArray(without));
}

// Defs() are sorted by byte value: the exact list the model is offered.
TEST(BuiltinToolsTest, DefsListTwentyFiveToolsWithoutPowerShellAndTwentySixWithIt) {
  const std::vector<std::string> kWithPowerShell = {
      "apply_diff", "ask_human", "bash",           "batch_fetch",   "convert_time",
      "council",    "cron",      "delete_file",    "edit",          "get_current_time",
      "glob",       "grep",      "list_directory", "memory",        "move_file",
      "powershell", "read",      "repo_map",       "self_diagnose", "self_heal",
      "skill",      "todo",      "tool_search",    "web_fetch",     "web_search",
      "write"};
  Registry with;
  RegisterBuiltinTools(with, kPwsh);
  EXPECT_EQ(with.List().size(), 26u);
  EXPECT_THAT(DefNames(with), ElementsAreArray(kWithPowerShell));

  std::vector<std::string> without = kWithPowerShell;
  std::erase(without, "powershell");
  // A fresh registry is needed here: registering again into the first one replaces records by name
  // and would leave its powershell record in place.
  Registry r;
  RegisterBuiltinTools(r, "");
  EXPECT_EQ(r.List().size(), 25u);
  EXPECT_THAT(DefNames(r), ElementsAreArray(without));
}

TEST(BuiltinToolsTest, DefaultsFollowsPowerShellOnPath) {
  Registry r;
  r.Defaults();
  // The expectation is computed from FindPowerShell() at run time, so the test holds both on
  // machines with PowerShell and on those without: 26 records in the first case, 25 in the second.
  EXPECT_EQ(r.Get("powershell").has_value(), !FindPowerShell().empty());
  EXPECT_EQ(r.Size(), FindPowerShell().empty() ? 25u : 26u);
}

TEST(BuiltinToolsTest, RegisteringTwiceReplacesRecordsByName) {
  Registry r;
  RegisterBuiltinTools(r, kPwsh);
  RegisterBuiltinTools(r, kPwsh);
  // If the second registration appended its records instead of replacing them, the list would hold
  // 52.
  EXPECT_EQ(r.List().size(), 26u);
}

TEST(BuiltinToolsTest, RisksSideEffectsAndFlags) {
  // The fields compared per tool. The strings are exact, including the empty side effect of tools
  // such as read and grep.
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
  // Must be an ASSERT: the loop below uses the index of a tool to pick its row, and a longer
  // catalogue would read past the end of kRows.
  ASSERT_EQ(tools.size(), std::size(kRows));
  for (size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    const Row& row = kRows[i];
    // Adds the expected name to every failure message in this pass, which shows at once where the
    // two orders diverge.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(t.name, row.name);
    EXPECT_EQ(t.risk, row.risk);
    EXPECT_EQ(t.side_effect, row.side_effect);
    EXPECT_EQ(t.idempotent, row.idempotent);
    EXPECT_EQ(t.recoverable, row.recoverable);
    // Built-in records are not external and so carry no server name.
    EXPECT_FALSE(t.external);
    EXPECT_EQ(t.server, "");
    EXPECT_FALSE(t.description.empty());
    // Each record must come with a callable handler, even where the work is not wired in;
    // PendingHandler fills that role by returning an error.
    EXPECT_TRUE(t.handler != nullptr);
  }
}

TEST(BuiltinToolsTest, EverySchemaIsAnObjectSchemaWithItsPropertiesRequired) {
  for (const Tool& t : BuiltinTools(kPwsh)) {
    SCOPED_TRACE(t.name);
    base::Result<nlohmann::json> schema = base::ParseJson(t.input_schema);
    // Guards the dereferences below: a schema that does not parse ends the test here and prints
    // its text.
    ASSERT_TRUE(schema.has_value()) << t.input_schema;
    // On a mutable JSON object, operator[] gives null for a missing key, so a schema without
    // "type" fails this comparison instead of throwing.
    EXPECT_EQ((*schema)["type"], "object");
    // The "required" key may be absent altogether, as in the self_diagnose schema. Where it is
    // present, each listed name has to be declared under "properties".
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
  // The schemas are read from Defs() and not from the Tool records, because these definitions are
  // what the model is offered.
  std::vector<provider::ToolDef> defs = r.Defs();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(defs.begin(), defs.end(),
                           [&](const provider::ToolDef& d) { return d.name == c.name; });
    // Stops before the iterator is dereferenced when a tool is missing from the definitions.
    ASSERT_NE(it, defs.end());
    EXPECT_EQ(it->input_schema, c.want);
  }
}

TEST(BuiltinToolsTest, PowerShellDescriptionCarriesTheEditionGuide) {
  // The path alone selects the guide that ends the description. A pwsh path gives the PowerShell
  // 7+ text, while an empty path or one ending in "powershell" gives the 5.1 text.
  Tool seven = PowerShellTool("/opt/microsoft/powershell/7/pwsh");
  EXPECT_EQ(seven.description,
            "Выполняет PowerShell-скрипт на Windows. pwsh (PowerShell 7+): поддерживает &&, ||, "
            "тернарники, конвейеры как в bash. Скрипт выполняется через -Command.");
  EXPECT_THAT(PowerShellEditionGuide(""), StartsWith("powershell 5.1: "));
  EXPECT_THAT(PowerShellEditionGuide("/usr/bin/powershell"), StartsWith("powershell 5.1: "));
}

TEST(BuiltinToolsTest, PendingHandlerAnswersUnavailableUntilReplaced) {
  ToolOutput out = PendingHandler("web_fetch")(base::Context::Background(), "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(base::kUnavailable));
  // EveryCatalogueToolIsWired recognises a pending tool by this exact wording, so the two have to
  // change together.
  EXPECT_EQ(out.error->What(), "tool web_fetch is not available in this build");

  Registry r;
  RegisterBuiltinTools(r, "");
  // The new handler takes over from the one the catalogue registered for read. It ignores its
  // arguments, so the call below gets "content" although "{}" names no path.
  ASSERT_TRUE(r.SetHandler("read", [](const base::Context&, std::string_view) -> ToolOutput {
                 return "content";
               }).has_value());
  EXPECT_EQ(r.Execute(base::Context::Background(), "read", "{}").text, "content");
}

// The workspace tools of the catalogue, run through the registry on a real
// folder: relative paths land in the workspace, not the process's folder.
TEST(BuiltinToolsTest, WiredWorkspaceToolsWorkThroughTheRegistry) {
  // Inside this namespace, testing means quorel::tools::testing, which hides the gtest namespace;
  // that is why the using declarations at the top start with "::".
  testing::TestWorkspace ws;
  Registry r;
  RegisterBuiltinTools(r, "");
  // Each call goes through Execute with the workspace's context and arguments turned into JSON
  // text, the same form a handler receives. The steps below build on each other's files, so their
  // order matters.
  auto run = [&](std::string_view name, const nlohmann::json& args) {
    return r.Execute(ws.ctx(), name, testing::Args(args));
  };

  ToolOutput written = run("write", {{"path", "src/main.go"}, {"content", "alpha\nbeta\n"}});
  // The streamed error is evaluated only when the assertion fails, so reading it is valid exactly
  // when there is an error to read.
  ASSERT_TRUE(written.ok()) << written.error->What();
  // The count covers newlines: "alpha\n" is 6 bytes and "beta\n" is 5, giving 11. The reply names
  // the absolute path even though the call gave a relative one.
  EXPECT_THAT(written.text, StartsWith("Written 11 bytes to " + ws.Path("src/main.go")));
  EXPECT_EQ(ws.Read("src/main.go"), "alpha\nbeta\n");

  // An absolute path is accepted as long as it lies inside the workspace.
  ToolOutput read = run("read", {{"path", ws.Path("src/main.go")}});
  ASSERT_TRUE(read.ok()) << read.error->What();
  EXPECT_EQ(read.text, "```\nalpha\nbeta\n```");

  ws.Write("notes.txt", "one\ntwo\n");
  ToolOutput edited = run("edit", {{"path", "notes.txt"}, {"old", "two"}, {"new", "three"}});
  ASSERT_TRUE(edited.ok()) << edited.error->What();
  EXPECT_EQ(ws.Read("notes.txt"), "one\nthree\n");

  ToolOutput diffed =
      run("apply_diff", {{"path", "notes.txt"}, {"diff", "@@ -1,2 +1,2 @@\n-one\n+uno\n three\n"}});
  ASSERT_TRUE(diffed.ok()) << diffed.error->What();
  EXPECT_EQ(ws.Read("notes.txt"), "uno\nthree\n");

  // The pattern matches only as a regular expression, where "r+" stands for one or more r. A
  // literal search for "thr+ee" would find nothing. The hit is reported as path, line number and
  // text.
  ToolOutput grep = run("grep", {{"pattern", "thr+ee"}});
  ASSERT_TRUE(grep.ok()) << grep.error->What();
  EXPECT_THAT(grep.text, HasSubstr("notes.txt:2:three"));

  ToolOutput glob = run("glob", {{"pattern", "**/*.go"}});
  ASSERT_TRUE(glob.ok()) << glob.error->What();
  EXPECT_THAT(glob.text, HasSubstr("src/main.go"));

  ToolOutput listed = run("list_directory", {{"path", "."}});
  ASSERT_TRUE(listed.ok()) << listed.error->What();
  EXPECT_THAT(listed.text, HasSubstr("src"));
  EXPECT_THAT(listed.text, HasSubstr("notes.txt"));

  // No earlier step creates the "old" folder, so the move has to create the destination's parent
  // itself.
  ToolOutput moved = run("move_file", {{"src", "notes.txt"}, {"dst", "old/notes.txt"}});
  ASSERT_TRUE(moved.ok()) << moved.error->What();
  EXPECT_EQ(ws.Read("old/notes.txt"), "uno\nthree\n");
  ToolOutput deleted = run("delete_file", {{"path", "old/notes.txt"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error->What();
  EXPECT_FALSE(std::filesystem::exists(ws.Path("old/notes.txt")));

  ToolOutput shell = run("bash", {{"command", "pwd; exit 3"}});
  // A command that exits with a non-zero code is still a successful tool call; the code 3 is
  // reported in the text.
  ASSERT_TRUE(shell.ok()) << shell.error->What();
  EXPECT_THAT(shell.text, HasSubstr(ws.root()));
  EXPECT_THAT(shell.text, HasSubstr("Exit code: 3"));

  ToolOutput map = run("repo_map", nlohmann::json::object());
  ASSERT_TRUE(map.ok()) << map.error->What();

  ToolOutput now = run("get_current_time", nlohmann::json::object());
  ASSERT_TRUE(now.ok());
  // The time is given as unix seconds in a string, and 0 is the start of the epoch.
  ToolOutput converted = run("convert_time", {{"time", "0"}, {"to_tz", "UTC"}});
  ASSERT_TRUE(converted.ok()) << converted.error->What();
  EXPECT_THAT(converted.text, HasSubstr("1970-01-01T00:00:00Z"));
}

TEST(BuiltinToolsTest, WiredFileToolsRefuseProtectedAndOutsidePaths) {
  testing::TestWorkspace ws;
  Registry r;
  RegisterBuiltinTools(r, "");
  struct Case {
    std::string_view tool;
    nlohmann::json args;
  };
  // Covers protected files under .quorel, an absolute path outside the workspace, and a relative
  // path that climbs out of it. In the move_file row the source is an ordinary file, so the
  // refusal has to come from checking the destination.
  const Case kCases[] = {
      {"write", {{"path", ".quorel/hooks.json"}, {"content", "{}"}}},
      {"write", {{"path", "/etc/quorel-test"}, {"content", "x"}}},
      {"edit", {{"path", ".quorel/mcp.json"}, {"old", "a"}, {"new", "b"}}},
      {"apply_diff", {{"path", ".quorel/cron.json"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}},
      {"move_file", {{"src", "a.txt"}, {"dst", ".quorel/hooks.json"}}},
      {"read", {{"path", "../outside.txt"}}},
  };
  ws.Write("a.txt", "a\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Args(c.args));
    ToolOutput out = r.Execute(ws.ctx(), c.tool, testing::Args(c.args));
    ASSERT_FALSE(out.ok());
    // A plain failure is not enough: reading a file that does not exist would fail too. The error
    // has to contain the path denial.
    EXPECT_NE(FindPathDenied(*out.error), nullptr) << out.error->What();
  }
  // Both the write and the move aimed at this file, so its absence shows they were refused before
  // touching the disk. The next check shows the move left its source in place.
  EXPECT_FALSE(std::filesystem::exists(ws.Path(".quorel/hooks.json")));
  EXPECT_EQ(ws.Read("a.txt"), "a\n");
}

TEST(BuiltinToolsTest, EveryCatalogueToolIsWired) {
  for (const Tool& tool : BuiltinTools(kPwsh)) {
    SCOPED_TRACE(tool.name);
    // Empty arguments make tools with required fields fail, which is fine here. Only the pending
    // handler's message counts as a failure.
    ToolOutput out = tool.handler(base::Context::Background(), "{}");
    EXPECT_FALSE(!out.ok() &&
                 out.error->What() == "tool " + tool.name + " is not available in this build");
  }
}

// edit and apply_diff of one file from parallel calls share the file's lock:
// every change lands, none is lost to a concurrent read-modify-write.
TEST(WiredToolsConcurrentTest, EditAndApplyDiffOfOneFileAllLand) {
  testing::TestWorkspace ws;
  Registry r;
  RegisterBuiltinTools(r, "");
  // Sixteen lines with one thread each: even slots go through edit and odd ones through
  // apply_diff, eight of each.
  constexpr int kSlots = 16;
  std::string text;
  for (int i = 0; i < kSlots; ++i) text += fmt::format("slot {} empty\n", i);
  ws.Write("shared.txt", text);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSlots; ++i) {
    // The slot number is captured by value because the loop changes i while the threads run; the
    // registry and workspace are shared by reference.
    threads.emplace_back([&, i] {
      std::string old_line = fmt::format("slot {} empty", i);
      std::string new_line = fmt::format("slot {} done", i);
      ToolOutput out =
          i % 2 == 0
              ? r.Execute(
                    ws.ctx(), "edit",
                    testing::Args({{"path", "shared.txt"}, {"old", old_line}, {"new", new_line}}))
              : r.Execute(ws.ctx(), "apply_diff",
                          testing::Args({{"path", "shared.txt"},
                                         {"diff", fmt::format("@@ -{0} +{0} @@\n-{1}\n+{2}\n",
                                                              i + 1, old_line, new_line)}}));
      EXPECT_TRUE(out.ok()) << out.error->What();
    });
  }
  // All threads must finish before the file is read and before the registry and workspace they
  // refer to are destroyed.
  for (std::thread& t : threads) t.join();
  std::string want;
  for (int i = 0; i < kSlots; ++i) want += fmt::format("slot {} done\n", i);
  EXPECT_EQ(ws.Read("shared.txt"), want);
}

}  // namespace
}  // namespace quorel::tools
