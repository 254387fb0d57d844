/*
 * Runs the table merge and dictation helpers of the service against a fake provider whose replies
 * are queued in advance. The table tests reach that provider through an engine manager, the
 * dictation tests through the agent's registry, which are the two routes the service itself takes.
 * A reply has to be queued before the call that consumes it, and the recorded requests then show
 * what the model was sent, or that it was not asked at all. Failures are checked by HTTP status
 * and exact message.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/testing/replies.h"
#include "internal/app/http_error.h"
#include "internal/app/service.h"
#include "internal/app/testing/fake_agent_port.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/provider/testing/fake_provider.h"

namespace quorel::app {
namespace {

using testing::Reply;
using testing::ExpectHttp;

using base::Context;
using provider::testing::FakeProvider;
using Rows = std::vector<std::vector<std::string>>;
using Strings = std::vector<std::string>;

// Registers model_ as the single engine of the table_merge function, so RunLLM takes its engine
// branch. No agent is configured, which shows that merging tables doesn't need one.
class TableMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engines = std::make_unique<engine::Manager>("");
    engines->RegisterFunction({"table_merge",
                               "Сведение таблиц",
                               {{.engine = {"doc", "Doc", "api", false}, .provider = model_}}});
    service_ = std::make_unique<Service>(
        ServiceConfig{.state_dir = ws_ / ".quorel", .engines = std::move(engines)});
  }
  // Close reports errors, so a failed shutdown fails the test instead of passing unnoticed.
  void TearDown() override { ASSERT_TRUE(service_->Close().has_value()); }
  base::Result<TableMergeResponse> Merge(const std::vector<TableMergeSource>& sources) {
    return service_->TableMerge(ctx_, sources);
  }

  const Context ctx_ = Context::Background();
  base::testing::TempDir ws_;
  // Built with the fixture, before SetUp hands it to the engine manager. The test keeps its own
  // pointer to queue replies and read requests.
  std::shared_ptr<FakeProvider> model_ = std::make_shared<FakeProvider>("doc", "doc-model");
  std::unique_ptr<Service> service_;
};

TEST_F(TableMergeTest, SameHeadersMergeWithoutTheModel) {
  base::Result<TableMergeResponse> r =
      Merge({{.name = "a.pdf",
              .tables = {{{"№", "Имя"}, {{"1", "Анна", "лишнее"}, {"2"}}},
                         {{}, {{"без заголовка"}}}}},
             {.name = "b.pdf", .text = "текст", .tables = {{{"№", "Имя"}, {{"3", "Борис"}}}}}});
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->method, "identical");
  EXPECT_EQ(r->columns, (Strings{"№", "Имя"}));
  // Rows are fitted to the two headers: the third cell of the first row is cut, and the row
  // holding just "2" is padded with an empty cell. The table without headers contributes nothing.
  EXPECT_EQ(r->rows, (Rows{{"1", "Анна"}, {"2", ""}, {"3", "Борис"}}));
  // One source name per merged row, in row order: two from a.pdf, one from b.pdf.
  EXPECT_EQ(r->provenance, (Strings{"a.pdf", "a.pdf", "b.pdf"}));
  EXPECT_TRUE(model_->Requests().empty());
  // One table among two sources is identical to itself.
  r = Merge({{.name = "a", .tables = {{{"x"}, {{"1"}}}}}, {.name = "b", .text = "t"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "identical");
}

TEST_F(TableMergeTest, OtherHeadersGoToTheModelWithEverySource) {
  // Prose and a code fence surround the object, as models often write it; the merge must still
  // find the JSON between the outer braces.
  model_->PushChat(Reply("Вот таблица:\n```json\n{\"columns\":[\"№\",\"Имя\"],"
                         "\"rows\":[[\"1\",\"Анна\",\"x\"],[\"2\"]]}\n```\nГотово."));
  // The two files have the same header names in a different order, which is enough to rule out the
  // identical merge.
  base::Result<TableMergeResponse> r =
      Merge({{.name = "a.pdf", .text = "Список А", .tables = {{{"№", "Имя"}, {{"1", "Анна"}}}}},
             {.name = "b.pdf", .tables = {{{"Имя", "№"}, {{"Борис", "2"}}}, {{}, {{"z"}}}}}});
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->method, "llm");
  EXPECT_EQ(r->columns, (Strings{"№", "Имя"}));
  // Rows as the model wrote them.
  EXPECT_EQ(r->rows, (Rows{{"1", "Анна", "x"}, {"2"}}));
  // The model gives no row origins, so the key is left out of the JSON rather than sent as an
  // empty list.
  EXPECT_FALSE(nlohmann::json(*r).contains("provenance"));
  const provider::ChatRequest req = model_->Requests().at(0);
  EXPECT_EQ(req.max_tokens, 8192);
  // TableMergeLLM leaves the model empty; the name is filled in on the way to the provider.
  EXPECT_EQ(req.model, "doc-model");
  EXPECT_TRUE(req.system.empty());
  ASSERT_EQ(req.messages.size(), 1u);
  const std::string& prompt = req.messages[0].content;
  EXPECT_TRUE(prompt.starts_with("Ты — помощник по структурированию данных. Даны документы "
                                 "(каждый с текстом и/или таблицами). Объедини их в ОДНУ общую "
                                 "таблицу:"));
  // The headerless table that the local merges skip is still shown to the model, with an empty
  // header line above its row.
  EXPECT_TRUE(prompt.ends_with("\n--- документ 1: a.pdf ---\nСписок А\n"
                               "\n[таблица]\n| № | Имя |\n| 1 | Анна |\n"
                               "\n--- документ 2: b.pdf ---\n"
                               "\n[таблица]\n| Имя | № |\n| Борис | 2 |\n"
                               "\n[таблица]\n|  |\n| z |\n"))
      << prompt;
}

// Each case breaks the model's answer at a different step of TableMergeLLM. The caller must see
// the same union result each time, and the log must name the step that failed.
TEST_F(TableMergeTest, UnusableModelAnswersFallBackToTheUnion) {
  const std::vector<TableMergeSource> sources = {
      {.name = "a", .tables = {{{"A", "B", "A"}, {{"a1", "b1", "a2"}}}}},
      {.name = "b", .tables = {{{"b ", "C"}, {{"x", "c1"}, {"y"}}}}}};
  struct Case {
    base::Result<provider::ChatResponse> reply;
    // For parser errors just the fixed prefix is given, since the rest of the line is the JSON
    // library's own wording.
    std::string log;
  };
  std::vector<Case> cases;
  cases.push_back({std::unexpected(base::Error("down")), "[table-merge] LLM unavailable: down"});
  // The closing brace comes before the opening one, so no span is found and the parser isn't
  // reached.
  cases.push_back({Reply("} no object {"), "[table-merge] LLM вернул не JSON"});
  // From the first to the last brace this is two objects with a word between them, which is a
  // parse error.
  cases.push_back({Reply("{\"columns\":[\"a\"]} and {\"rows\":[]}"),
                   "[table-merge] LLM JSON невалиден: "});
  // Valid JSON of the right types, refused because rows without columns can't be shown as a table.
  cases.push_back({Reply("{\"columns\":[],\"rows\":[[\"1\"]]}"),
                   "[table-merge] LLM JSON невалиден: "});
  // A string where a list is expected makes get_to throw, which is caught like a parse error.
  cases.push_back({Reply("{\"columns\":\"A\"}"), "[table-merge] LLM JSON невалиден: "});
  for (Case& c : cases) {
    SCOPED_TRACE(c.log);
    // Fresh for each case, so a line logged by an earlier case can't satisfy this one.
    base::testing::LogCapture logs;
    model_->PushChat(std::move(c.reply));
    base::Result<TableMergeResponse> r = Merge(sources);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->method, "union");
    // Case and spaces make headers differ; a repeated header takes its last cell.
    EXPECT_EQ(r->columns, (Strings{"A", "B", "b ", "C"}));
    // The first row has cells a1, b1, a2 under A, B, A: the second A overwrites the first, leaving
    // a2 and b1. Rows of the second source fill the last two columns, and the row with just "y"
    // gets an empty C.
    EXPECT_EQ(r->rows, (Rows{{"a2", "b1", "", ""}, {"", "", "x", "c1"}, {"", "", "y", ""}}));
    EXPECT_EQ(r->provenance, (Strings{"a", "b", "b"}));
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
  }
}

// Without tables neither local merge has anything to work on, so the result depends entirely on
// the model: an answer gives "llm", a failure gives 422.
TEST_F(TableMergeTest, TextsOnlyNeedTheModel) {
  const std::vector<TableMergeSource> texts = {{.name = "a", .text = "Анна 1"},
                                               {.name = "b", .text = "Борис 2"}};
  model_->PushChat(Reply("{\"columns\":[\"Имя\",\"№\"],\"rows\":[[\"Анна\",\"1\"]]}"));
  base::Result<TableMergeResponse> r = Merge(texts);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->method, "llm");
  model_->PushChat(std::unexpected(base::Error("down")));
  ExpectHttp(Merge(texts), 422, "no_tables");
  // The number of sources is checked first, so no reply needs to be queued for this call.
  ExpectHttp(Merge({{.name = "only"}}), 400, "нужно минимум 2 документа");
}

// An empty text is left out when a source is written back to JSON, so the record survives the
// round trip unchanged.
TEST(TableMergeRecordsTest, JsonKeys) {
  const TableMergeSource s = nlohmann::json::parse(
      R"({"name":"a","tables":[{"headers":["x"],"rows":[["1"]]}]})");
  EXPECT_EQ(s.tables.at(0).headers, (Strings{"x"}));
  EXPECT_EQ(nlohmann::json(s).dump(), R"({"name":"a","tables":[{"headers":["x"],"rows":[["1"]]}]})");
  EXPECT_EQ(ExtractJSONObject("a {b} c {d} e"), "{b} c {d}");
  EXPECT_EQ(ExtractJSONObject("} {"), "");
}

class MicCleanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.registry.Add(model_);
    // The provider is activated by name, so it is added to the registry first.
    ASSERT_TRUE(agent_.registry.SetActive("mic").has_value());
    service_ = std::make_unique<Service>(
        ServiceConfig{.agent = &agent_, .state_dir = ws_ / ".quorel"});
  }
  void TearDown() override { ASSERT_TRUE(service_->Close().has_value()); }

  const Context ctx_ = Context::Background();
  base::testing::TempDir ws_;
  // The service gets a plain pointer to this agent. It is declared before service_, so it is
  // destroyed after it.
  testing::FakeAgentPort agent_;
  std::shared_ptr<FakeProvider> model_ = std::make_shared<FakeProvider>("mic", "mic-model");
  std::unique_ptr<Service> service_;
};

// Spaces are trimmed on both sides of the call: from the dictated text before it is sent, and from
// the reply before it is returned.
TEST_F(MicCleanTest, CleansThroughTheCurrentModel) {
  model_->PushChat(Reply("  Привет, как дела?\n"));
  base::Result<MicCleanResult> r = service_->MicClean(ctx_, "  ну привет эээ как дела  ", "ru");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(nlohmann::json(*r).dump(), R"({"clean":"Привет, как дела?","model":"mic-model"})");
  const provider::ChatRequest req = model_->Requests().at(0);
  EXPECT_EQ(req.model, "mic-model");
  EXPECT_EQ(req.messages.at(0).content, "ну привет эээ как дела");
  EXPECT_EQ(req.max_tokens, 2000);
  EXPECT_EQ(req.temperature, 0);
  EXPECT_TRUE(req.tools.empty());
  // The whole prompt is pinned, so any change of wording in MicCleanSystemPrompt has to be
  // repeated here.
  EXPECT_EQ(req.system,
            "You are a dictation editor. The user dictated the following text by voice, so it "
            "contains filler words, hesitations and missing punctuation. Clean it up: remove "
            "filler words (like \"Russian fillers such as um/uh/you know/like\"), fix punctuation "
            "and capitalization, make it natural and coherent. Keep the meaning and wording as "
            "close to the original as possible. Reply with ONLY the cleaned text, no "
            "explanations, no quotes, no code fences.");
}

TEST_F(MicCleanTest, LanguagesAndLimits) {
  for (const auto& [lang, name] : std::vector<std::pair<std::string, std::string>>{
           {"en", "English"}, {"zh", "Chinese"}, {"de", "Russian"}, {"", "Russian"},
           {"EN", "Russian"}}) {
    SCOPED_TRACE(lang);
    EXPECT_NE(MicCleanSystemPrompt(lang).find("(like \"" + name + " fillers"), std::string::npos);
  }
  std::string exact;
  // Each letter takes two bytes in UTF-8, so a limit counted in bytes would refuse this text. The
  // spaces added around it below show that trimming comes before counting.
  for (int i = 0; i < 4000; ++i) exact += "ж";
  // One reply is enough for the next three calls, as the too long and the blank text are refused
  // before the provider is asked.
  model_->PushChat(Reply("ok"));
  EXPECT_TRUE(service_->MicClean(ctx_, " \n" + exact + "\t ", "ru").has_value());
  ExpectHttp(service_->MicClean(ctx_, exact + "ж", "ru"), 413, "text too long");
  ExpectHttp(service_->MicClean(ctx_, " \n ", "ru"), 400, "text is required");
  model_->PushChat(Reply(" \n "));
  ExpectHttp(service_->MicClean(ctx_, "text", "ru"), 502, "empty mic clean result");
  // The fixed message expected below proves that the provider's own text is not passed on.
  model_->PushChat(std::unexpected(base::Error("secret upstream detail")));
  ExpectHttp(service_->MicClean(ctx_, "text", "ru"), 502, "mic clean provider error");
}

TEST(MicCleanNoAgentTest, RefusesWithoutAgent) {
  base::testing::TempDir ws;
  Service s(ServiceConfig{.state_dir = ws / ".quorel"});
  // The text itself is valid, so the call gets past the 400 and 413 checks and stops at the
  // missing agent.
  ExpectHttp(s.MicClean(Context::Background(), "text", "ru"), 500, "agent unavailable");
  ASSERT_TRUE(s.Close().has_value());
}

}  // namespace
}  // namespace quorel::app
