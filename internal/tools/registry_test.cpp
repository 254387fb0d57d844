/*
 * Drives a tool registry through its public calls and checks what they promise: sorted definitions
 * with canonical schemas, errors returned as values, removal by server, metadata and manifest
 * JSON. Two small builders make the tools, and each registry test starts from a fresh registry, so
 * the tests share no state. Tools go in by Register, which replaces a record of the same name, or
 * by RegisterExternal, which first mends the name and refuses one held by a different tool. The
 * last test runs execution, registration, removal and listing on several threads at once.
 */
#include "internal/tools/registry.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"

namespace quorel::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The handler captures its own copy of reply, so the tool can be copied into a registry and run
// after the arguments here are gone. It ignores its context and arguments and cannot fail.
Tool TextTool(std::string name, std::string reply = "ok", std::string schema = "{}") {
  return Tool{
      .name = std::move(name),
      .description = "test tool",
      .input_schema = std::move(schema),
      .handler = [reply](const base::Context&, std::string_view) -> ToolOutput { return reply; },
      .risk = std::string(kRiskLow)};
}

// Name and server are independent: nothing here adds the server as a prefix, so callers pass
// "docs_open" together with "docs" themselves.
Tool ExternalTool(std::string name, std::string server) {
  Tool t = TextTool(std::move(name));
  t.external = true;
  t.server = std::move(server);
  return t;
}

// Keeps the order Defs gave, so a check with ElementsAre on the result also checks the sorting.
std::vector<std::string> DefNames(const Registry& r) {
  std::vector<std::string> names;
  for (const provider::ToolDef& d : r.Defs()) names.push_back(d.name);
  return names;
}

TEST(RegistryTest, EmptyRegistryHasNoDefinitions) {
  Registry r;
  EXPECT_THAT(r.Defs(), IsEmpty());
  EXPECT_THAT(r.List(), IsEmpty());
  EXPECT_FALSE(r.Get("read").has_value());
}

TEST(RegistryTest, DefsAreSortedByByteValue) {
  Registry r;
  for (const char* name : {"ask_human", "bash", "Zeta", "apply_diff", "_x"}) {
    r.Register(TextTool(name));
  }
  // Bytes decide, not letters: 'Z' is 0x5A, '_' is 0x5F and 'a' is 0x61, so upper case comes
  // before the underscore and both come before lower case. Registration order plays no part.
  EXPECT_THAT(DefNames(r), ElementsAre("Zeta", "_x", "apply_diff", "ask_human", "bash"));
  std::vector<ManifestTool> manifest = r.Manifest();
  ASSERT_EQ(manifest.size(), 5u);
  EXPECT_EQ(manifest[0].name, "Zeta");
}

TEST(RegistryTest, DefsCarryNameDescriptionAndCanonicalSchemaOnly) {
  Registry r;
  Tool t = TextTool("read", "ok", "{\n  \"type\": \"object\",\n  \"required\": [\"path\"]\n}");
  t.description = "Read a file.";
  r.Register(t);
  std::vector<provider::ToolDef> defs = r.Defs();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].type, "");
  EXPECT_EQ(defs[0].name, "read");
  EXPECT_EQ(defs[0].description, "Read a file.");
  // Spacing is gone and "required" now precedes "type", since keys are sorted by bytes.
  EXPECT_EQ(defs[0].input_schema, R"({"required":["path"],"type":"object"})");
  // The record itself keeps the schema as registered.
  EXPECT_EQ(r.Get("read")->input_schema, t.input_schema);
}

TEST(RegistryTest, SchemasDifferingOnlyInKeyOrderAndSpacingGiveIdenticalDefs) {
  Registry a;
  Registry b;
  a.Register(TextTool(
      "t", "ok", R"({"type":"object","properties":{"x":{"type":"string","description":"d"}}})"));
  b.Register(TextTool("t", "ok", R"(  {
      "properties": { "x": { "description": "d",   "type": "string" } },
      "type":   "object" })"));
  // Equal definitions and equal serialized text are checked separately, as the bytes that ToJson
  // writes are a second place where a difference could show.
  EXPECT_EQ(a.Defs(), b.Defs());
  EXPECT_EQ(provider::ToJson(a.Defs()[0]), provider::ToJson(b.Defs()[0]));
}

TEST(RegistryTest, InvalidSchemaIsOfferedUnchanged) {
  Registry r;
  r.Register(TextTool("t", "ok", "{not json"));
  // The same rule as in CanonicalSchema: text that does not parse is handed on as it is, so the
  // tool stays listed.
  EXPECT_EQ(r.Defs()[0].input_schema, "{not json");
}

TEST(RegistryTest, RegisteringSameNameReplacesRecordAndSchema) {
  Registry r;
  r.Register(TextTool("t", "first", R"({"type":"object"})"));
  // Defs is read before the second registration on purpose: a canonical schema remembered from the
  // first record would then show up as stale text below.
  ASSERT_EQ(r.Defs()[0].input_schema, R"({"type":"object"})");
  Tool second = TextTool("t", "second", R"({ "type" : "object", "required" : ["a"] })");
  second.description = "new description";
  r.Register(second);
  std::vector<provider::ToolDef> defs = r.Defs();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].description, "new description");
  EXPECT_EQ(defs[0].input_schema, R"({"required":["a"],"type":"object"})");
  EXPECT_EQ(r.Execute(base::Context::Background(), "t", "{}").text, "second");
}

TEST(RegistryTest, ExecuteUnknownToolFailsWithoutRunningAnything) {
  Registry r;
  std::atomic<int> runs = 0;
  Tool t = TextTool("known");
  // The counter belongs to the only registered tool, so a lookup that fell back to some other
  // entry would leave it above zero.
  t.handler = [&runs](const base::Context&, std::string_view) -> ToolOutput {
    ++runs;
    return "ran";
  };
  r.Register(t);
  ToolOutput out = r.Execute(base::Context::Background(), "unknown_x", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->What(), "unknown tool: unknown_x");
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(runs, 0);
}

TEST(RegistryTest, ExecutePassesArgumentsExactlyAndReturnsTextAndError) {
  Registry r;
  std::string seen;
  Tool t = TextTool("t");
  t.handler = [&seen](const base::Context&, std::string_view args) -> ToolOutput {
    // args is only a view, so it is copied for the check that runs after Execute has returned.
    seen = std::string(args);
    // Text and error are set together: a failing tool may still have partial output, and Execute
    // must hand on both.
    return ToolOutput("partial", base::Error("boom"));
  };
  r.Register(t);
  ToolOutput out = r.Execute(base::Context::Background(), "t", " { \"a\" : 1 } ");
  EXPECT_EQ(seen, " { \"a\" : 1 } ");
  EXPECT_EQ(out.text, "partial");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->What(), "boom");
}

TEST(RegistryTest, HandlerMayRegisterToolsWhileRunning) {
  Registry r;
  Tool t = TextTool("search");
  t.handler = [&r](const base::Context&, std::string_view) -> ToolOutput {
    r.Register(TextTool("found"));  // would deadlock if Execute held the lock
    // The size is taken after the nested registration, so the result is "2": "search" itself plus
    // "found".
    return std::to_string(r.Size());
  };
  r.Register(t);
  EXPECT_EQ(r.Execute(base::Context::Background(), "search", "{}").text, "2");
  EXPECT_TRUE(r.Get("found").has_value());
}

TEST(RegistryTest, HandlerExceptionBecomesAnError) {
  Registry r;
  Tool t = TextTool("t");
  t.handler = [](const base::Context&, std::string_view) -> ToolOutput {
    throw std::runtime_error("bad state");
  };
  r.Register(t);
  ToolOutput out = r.Execute(base::Context::Background(), "t", "{}");
  ASSERT_FALSE(out.ok());
  // The text of the exception follows the tool's name, so the caller gets an ordinary failed
  // output and nothing is thrown out of Execute.
  EXPECT_EQ(out.error->What(), "tool t failed: bad state");
}

TEST(RegistryTest, ToolWithoutHandlerFailsCleanly) {
  Registry r;
  Tool t = TextTool("t");
  t.handler = nullptr;
  r.Register(t);
  ToolOutput out = r.Execute(base::Context::Background(), "t", "{}");
  ASSERT_FALSE(out.ok());
  // The wording differs from "tool t failed: …", which keeps a missing handler apart from a
  // handler that ran and threw.
  EXPECT_EQ(out.error->What(), "tool t has no handler");
}

TEST(RegistryTest, SetHandlerReplacesOnlyTheHandler) {
  Registry r;
  r.Register(TextTool("t", "old"));
  ASSERT_TRUE(r.SetHandler("t", [](const base::Context&, std::string_view) -> ToolOutput {
                 return "new";
               }).has_value());
  EXPECT_EQ(r.Execute(base::Context::Background(), "t", "{}").text, "new");
  EXPECT_EQ(r.Get("t")->description, "test tool");
  // The name is unknown and the handler is null; the error reported is the one for the unknown
  // name.
  base::Result<> missing = r.SetHandler("nope", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
}

TEST(RegistryTest, RemoveServerRemovesOnlyThatServersExternalTools) {
  Registry r;
  r.Register(TextTool("docs_read"));  // built-in-like, same prefix
  Tool plugin = TextTool("docs_plugin");
  plugin.server = "docs";  // not external: never removed
  r.Register(plugin);
  r.Register(ExternalTool("docs_open", "docs"));
  r.Register(ExternalTool("docs_save", "docs"));
  r.Register(ExternalTool("docs2_open", "docs2"));
  r.Register(ExternalTool("Docs_x", "Docs"));

  // An empty name matches nothing, although docs_read was registered without setting a server.
  EXPECT_EQ(r.RemoveServer(""), 0u);
  // Server names are compared whole: "doc" is a prefix of "docs" but removes nothing.
  EXPECT_EQ(r.RemoveServer("doc"), 0u);
  // Counts docs_open and docs_save. docs2_open and Docs_x stay because their servers differ by a
  // character or by case, and docs_plugin because it is not external, though its server is "docs".
  EXPECT_EQ(r.RemoveServer("docs"), 2u);
  EXPECT_FALSE(r.Get("docs_open").has_value());
  EXPECT_FALSE(r.Get("docs_save").has_value());
  // '2' (0x32) sorts before '_' (0x5F), which puts docs2_open ahead of docs_plugin.
  EXPECT_THAT(DefNames(r), ElementsAre("Docs_x", "docs2_open", "docs_plugin", "docs_read"));
  EXPECT_EQ(r.RemoveServer("docs"), 0u);
}

TEST(RegistryTest, MetaGivesRiskAndOrigin) {
  Registry r;
  r.Register(TextTool("read"));
  Tool ext = ExternalTool("srv_x", "srv");
  ext.risk = std::string(kRiskMedium);
  r.Register(ext);
  std::optional<ToolMeta> read = r.Meta("read");
  ASSERT_TRUE(read.has_value());
  // Compared with a literal rather than kRiskLow, so that a change of the constant's text is
  // noticed here.
  EXPECT_EQ(read->risk, "low");
  EXPECT_FALSE(read->external);
  std::optional<ToolMeta> srv = r.Meta("srv_x");
  ASSERT_TRUE(srv.has_value());
  EXPECT_EQ(srv->risk, "medium");
  EXPECT_TRUE(srv->external);
  EXPECT_FALSE(r.Meta("nope").has_value());
}

TEST(RegistryTest, ManifestJson) {
  Registry r;
  Tool t = TextTool("write", "ok", R"({ "type": "object" })");
  t.description = "Write <it>";
  t.risk = "medium";
  t.side_effect = "creates or overwrites a file";
  t.idempotent = true;
  r.Register(t);
  r.Register(TextTool("read", "ok", R"({"type":"object"})"));
  std::vector<ManifestTool> manifest = r.Manifest();
  ASSERT_EQ(manifest.size(), 2u);
  base::JsonWriter w;
  w.BeginArray();
  for (const ManifestTool& m : manifest) WriteJson(w, m);
  w.EndArray();
  // The schema is embedded as a JSON object, not as a quoted string. "read" has no side effect set
  // and the key is left out, while the two flags are written even when false. "read" comes first
  // although it was registered last.
  EXPECT_EQ(
      w.Take(),
      R"([{"name":"read","description":"test tool","input_schema":{"type":"object"},"risk":"low","idempotent":false,"recoverable":false},)"
      R"({"name":"write","description":"Write \u003cit\u003e","input_schema":{"type":"object"},"risk":"medium","side_effect":"creates or overwrites a file","idempotent":true,"recoverable":false}])");
}

TEST(SanitizeToolNameTest, KeepsAcceptedNamesAndMendsOthers) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A byte outside the accepted set becomes one '_', so the length is kept: the eight Cyrillic
  // letters take two bytes each and give 16 underscores after the one already there. An empty name
  // becomes "_", so the result is not empty.
  const Case kCases[] = {
      {"docs_open-file", "docs_open-file"},
      {"my server_read.file", "my_server_read_file"},
      {"srv_получить", "srv_________________"},  // each byte of a non-ASCII letter
      {"", "_"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeToolName(c.in), c.want);
  }
}

TEST(SanitizeToolNameTest, LongNamesAreCutToLimitAndStayDistinct) {
  // Both names have 74 bytes and share the first 70, so a plain cut at 70 or fewer would make them
  // equal. The shortened name therefore has to depend on the part that was cut off.
  std::string a = std::string(70, 'a') + "_one";
  std::string b = std::string(70, 'a') + "_two";
  std::string sa = SanitizeToolName(a);
  std::string sb = SanitizeToolName(b);
  EXPECT_EQ(sa.size(), kMaxToolNameLength);
  EXPECT_EQ(sb.size(), kMaxToolNameLength);
  EXPECT_NE(sa, sb);
  EXPECT_EQ(sa, SanitizeToolName(a));  // stable
  // A shortened name is itself within the limit and passes unchanged, so sanitising twice does no
  // harm.
  EXPECT_EQ(SanitizeToolName(sa), sa);
  EXPECT_EQ(SanitizeToolName(std::string(64, 'x')), std::string(64, 'x'));
}

TEST(RegistryExternalTest, SanitisesNameAndLogsMapping) {
  // Created before the registration, so that the mapping line is written while the capture is
  // active.
  base::testing::LogCapture log;
  Registry r;
  base::Result<std::string> name =
      r.RegisterExternal(ExternalTool("pdf tools_make.pdf", "pdf tools"));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "pdf_tools_make_pdf");
  std::optional<Tool> t = r.Get("pdf_tools_make_pdf");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->external);
  // Only the name is mended; the server keeps its space.
  EXPECT_EQ(t->server, "pdf tools");
  EXPECT_TRUE(log.Contains(
      R"([tool] outside tool "pdf tools_make.pdf" of server pdf tools is offered as "pdf_tools_make_pdf")"))
      << log.Text();
  // Removal goes by server, whatever the name became.
  EXPECT_EQ(r.RemoveServer("pdf tools"), 1u);
}

TEST(RegistryExternalTest, NeverReplacesBuiltInToolAndRefusesCollisions) {
  base::testing::LogCapture log;
  Registry r;
  r.Register(TextTool("read", "builtin"));
  base::Result<std::string> clash = r.RegisterExternal(ExternalTool("read", "srv"));
  ASSERT_FALSE(clash.has_value());
  // Callers can tell a taken name from other failures by this code, without reading the message.
  EXPECT_TRUE(clash.error().Is(kToolNameTaken));
  EXPECT_EQ(r.Execute(base::Context::Background(), "read", "{}").text, "builtin");

  Tool first = ExternalTool("srv_a.b", "srv");
  first.description = "first";
  // This tool is now offered as "srv_a_b", the '.' having become '_'.
  ASSERT_TRUE(r.RegisterExternal(first).has_value());
  Tool second = ExternalTool("srv_a_b", "srv");  // sanitises to the same name
  second.description = "second";
  // "srv_a_b" needs no mending, yet it is already held by a tool whose own name was "srv_a.b", so
  // the first one keeps it.
  base::Result<std::string> collided = r.RegisterExternal(second);
  ASSERT_FALSE(collided.has_value());
  EXPECT_EQ(collided.error().What(),
            R"(outside tool "srv_a_b" not registered: the name "srv_a_b" is already taken)");
  EXPECT_TRUE(log.Contains(R"([tool] outside tool "srv_a_b" not registered)")) << log.Text();
  EXPECT_EQ(r.Get("srv_a_b")->description, "first");

  // A refresh of the same outside tool replaces it.
  Tool refreshed = ExternalTool("srv_a.b", "srv");
  refreshed.description = "refreshed";
  // Succeeds where the second tool failed, though all three end as "srv_a_b": name and server
  // before mending match those of the tool that holds the name.
  ASSERT_TRUE(r.RegisterExternal(refreshed).has_value());
  EXPECT_EQ(r.Get("srv_a_b")->description, "refreshed");
}

TEST(RegistryConcurrentTest, ParallelExecuteRegisterDefsAndRemove) {
  Registry r;
  // These 20 tools are not external, so RemoveServer leaves them alone. That is why every call
  // below can expect "ok" and every listing at least 20 entries.
  for (int i = 0; i < 20; ++i) r.Register(TextTool("tool_" + std::to_string(i)));
  std::atomic<bool> stop = false;
  std::atomic<int> executed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them, as they are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        ToolOutput out =
            r.Execute(base::Context::Background(), "tool_" + std::to_string((i + t) % 20), "{}");
        if (out.ok() && out.text == "ok") ++executed;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      // Seven names in rotation make most registrations replace a record or refill a place that a
      // removal has just emptied.
      r.Register(ExternalTool("srv_" + std::to_string(i % 7), "srv"));
      if (i % 5 == 0) r.RemoveServer("srv");
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::vector<provider::ToolDef> defs = r.Defs();
      // A failed ASSERT returns from this lambda only, so the other threads still finish and can
      // be joined.
      ASSERT_GE(defs.size(), 20u);
      // Strictly less, so a name listed twice fails as well as a wrong order.
      for (size_t i = 1; i < defs.size(); ++i) ASSERT_LT(defs[i - 1].name, defs[i].name);
    }
  });
  // The six executing threads end by themselves and are joined first. The other two loop until
  // stop is set, so joining them before that would wait forever.
  for (int t = 0; t < 6; ++t) threads[t].join();
  stop = true;
  for (size_t t = 6; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(executed, 6 * 300);
}

}  // namespace
}  // namespace quorel::tools
