/*
 * Checks title suggestion and translation from input limits to the JSON reply, with a fake
 * provider in place of a model. A test queues replies on the fake, calls the service, and then
 * reads the recorded requests to see exactly what would have been sent. Most tests reach the fake
 * through a registered engine; the last two build a service without engines to cover the refusals
 * and the fallback to the document provider.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/testing/replies.h"
#include "internal/app/http_error.h"
#include "internal/app/service.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/provider/testing/fake_provider.h"

namespace quorel::app {
namespace {

using testing::Reply;
using testing::ExpectHttp;

using base::Context;
using provider::testing::FakeProvider;

// Each letter takes two bytes in UTF-8, so n characters make a string of 2n bytes.
std::string Cyrillic(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ж";
  return s;
}

class TitlesTest : public ::testing::Test {
 protected:
  // A service whose "suggest_title" and "translate" run over one engine
  // named DeepSeek.
  void SetUp() override {
    auto engines = std::make_unique<engine::Manager>("");
    // Both functions share model_, so replies are used in call order whichever function asks.
    // Registration comes first because the manager is then moved into the service.
    for (const char* id : {"suggest_title", "translate"}) {
      engines->RegisterFunction(
          {id, id, {{.engine = {"deepseek", "DeepSeek", "api", false}, .provider = model_}}});
    }
    service_ = std::make_unique<Service>(
        ServiceConfig{.state_dir = ws_ / ".quorel", .engines = std::move(engines)});
  }
  void TearDown() override { ASSERT_TRUE(service_->Close().has_value()); }

  const Context ctx_ = Context::Background();
  base::testing::TempDir ws_;
  // Shared with the engines, so the test can queue replies and read requests while the service
  // uses it.
  std::shared_ptr<FakeProvider> model_ = std::make_shared<FakeProvider>("deepseek", "ds-model");
  std::unique_ptr<Service> service_;
};

TEST_F(TitlesTest, BlankTextIsRequired) {
  ExpectHttp(service_->SuggestTitle(ctx_, " \n\t \n"), 400, "text is required");
  ExpectHttp(service_->Translate(ctx_, " \n\t \n", "en"), 400, "text is required");
  // No recorded request means that blank text was refused before any model call.
  EXPECT_TRUE(model_->Requests().empty());
}

TEST_F(TitlesTest, TranslationLimitCountsCharactersNotBytes) {
  model_->PushChat(Reply("  translated  "));
  // 2000 characters are 4000 bytes, so a limit counted in bytes would refuse this. One more
  // character goes over, and no reply is queued for it because the model must not be reached.
  base::Result<TranslateResponse> ok = service_->Translate(ctx_, Cyrillic(2000), "en");
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  EXPECT_EQ(ok->translation, "translated");
  ExpectHttp(service_->Translate(ctx_, Cyrillic(2001), "en"), 413, "text too long");
}

TEST_F(TitlesTest, TranslationReportsItsEngineAndLanguage) {
  struct Case {
    std::string lang;
    std::string name;
  };
  // The last two cases, an unlisted code and an empty one, fall back to Russian.
  for (const Case& c : std::vector<Case>{{"en", "English"},
                                         {"zh", "Chinese"},
                                         {"ru", "Russian"},
                                         {"de", "Russian"},
                                         {"", "Russian"}}) {
    SCOPED_TRACE(c.lang);
    model_->PushChat(Reply("перевод"));
    base::Result<TranslateResponse> r = service_->Translate(ctx_, "  hello\nworld ", c.lang);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    // Requests pile up across the loop, so the latest one belongs to this case.
    const provider::ChatRequest req = model_->Requests().back();
    EXPECT_EQ(req.system,
              "You are a professional translator. Translate the user's text into " + c.name +
                  ". Reply with ONLY the translation, no explanations, no quotes, no code fences. "
                  "Preserve line breaks and tone.");
    // Outer spaces are trimmed while the line break inside survives.
    EXPECT_EQ(req.messages.at(0).content, "hello\nworld");
    EXPECT_EQ(req.max_tokens, 1500);
    EXPECT_EQ(req.temperature, 0);
    EXPECT_EQ(req.model, "ds-model");
    // This is the engine's display name, not the "ds-model" that the request carried.
    EXPECT_EQ(r->model, "DeepSeek");
    // The keys come out in alphabetical order because nlohmann::json keeps objects sorted by
    // default.
    EXPECT_EQ(nlohmann::json(*r).dump(),
              R"({"engine":{"free":false,"id":"deepseek","kind":"api","name":"DeepSeek"},)"
              R"("model":"DeepSeek","translation":"перевод"})");
  }
}

TEST_F(TitlesTest, ModelFailuresAndEmptyAnswers) {
  // The client must see just the fixed text, not this detail.
  model_->PushChat(std::unexpected(base::Error("secret upstream detail")));
  ExpectHttp(service_->Translate(ctx_, "hi", "en"), 502, "translate provider error");
  model_->PushChat(std::unexpected(base::Error("secret upstream detail")));
  ExpectHttp(service_->SuggestTitle(ctx_, "text"), 502, "title provider error");
  model_->PushChat(Reply("  \n "));
  ExpectHttp(service_->Translate(ctx_, "hi", "en"), 502, "empty translation");
  // The answer is not blank, but cleaning strips every character of it.
  model_->PushChat(Reply("\"/:*?<>|..."));
  ExpectHttp(service_->SuggestTitle(ctx_, "text"), 502, "empty title");
}

TEST_F(TitlesTest, TitleIsCleanedAndTheInputCut) {
  model_->PushChat(Reply("  «Годовой отчёт: итоги»  .\n"));
  base::Result<TitleResult> r = service_->SuggestTitle(ctx_, std::string(60'000, 'a'));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // The colon, the final period and the outer spaces are gone, while the quotation marks inside
  // the title stay.
  EXPECT_EQ(r->title, "«Годовой отчёт итоги»");
  EXPECT_EQ(r->engine, (engine::Info{"deepseek", "DeepSeek", "api", false}));
  const provider::ChatRequest req = model_->Requests().back();
  // The input is ASCII, so bytes equal characters and 60,000 are cut to 50,000.
  EXPECT_EQ(req.messages.at(0).content.size(), 50'000u);
  EXPECT_EQ(req.max_tokens, 120);
  EXPECT_DOUBLE_EQ(req.temperature, 0.3);
  EXPECT_TRUE(req.tools.empty());

  model_->PushChat(Reply(std::string(100, 'x')));
  r = service_->SuggestTitle(ctx_, "x");
  ASSERT_TRUE(r.has_value());
  // An overlong answer is shortened to the limit rather than refused.
  EXPECT_EQ(base::CountRunes(r->title), kTitleMaxLen);
}

TEST(TitlesNoProviderTest, WithoutEnginesAndAgentTheOperationsRefuse) {
  base::testing::TempDir ws;
  Service s(ServiceConfig{.state_dir = ws / ".quorel"});
  ExpectHttp(s.SuggestTitle(Context::Background(), "text"), 503, "provider unavailable");
  ExpectHttp(s.Translate(Context::Background(), "text", "en"), 500, "agent unavailable");
  // With no engine to look up, the given name serves as both id and name, and the kind stays
  // empty.
  EXPECT_EQ(s.EngInfo("translate", "some-model"),
            (engine::Info{"some-model", "some-model", "", false}));
  ASSERT_TRUE(s.Close().has_value());
}

TEST(TitlesNoProviderTest, WithoutEnginesTheDocumentProviderAnswers) {
  base::testing::TempDir ws;
  auto doc = std::make_shared<FakeProvider>("local", "doc-model");
  doc->PushChat(Reply("Отчёт"));
  Service s(ServiceConfig{.doc_provider = doc, .state_dir = ws / ".quorel"});
  base::Result<TitleResult> r = s.SuggestTitle(Context::Background(), "text");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->title, "Отчёт");
  // The fallback has no engine record, so the provider's model name identifies it.
  EXPECT_EQ(r->engine, (engine::Info{"doc-model", "doc-model", "", false}));
  EXPECT_EQ(doc->Requests().at(0).model, "doc-model");
  ASSERT_TRUE(s.Close().has_value());
}

}  // namespace
}  // namespace quorel::app
