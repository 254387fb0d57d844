/*
 * Checks how the service registers its recognition engines, decides which are available, maps
 * modes and results to names, and picks a provider for a model function. The fixture builds the
 * service on temporary folders with a real settings store and engine manager, so modes and keys
 * pass through the same storage as in use. The RunLLM tests build bare services instead, each with
 * just the parts whose presence or absence decides the route. Files that preset a mode have to be
 * written before the service is made, because modes are loaded at that point.
 */
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/testing/replies.h"
#include "internal/app/engines_setup.h"
#include "internal/app/service.h"
#include "internal/app/testing/fake_agent_port.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/engine/manager.h"
#include "internal/provider/testing/fake_provider.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using testing::Reply;

using base::Context;
using base::testing::TempDir;
using provider::testing::FakeProvider;

// Leaves the model empty, so that a test can see who fills it in.
provider::ChatRequest Ask(std::string text) {
  provider::ChatRequest r;
  r.messages.push_back({.role = "user", .content = std::move(text)});
  return r;
}

// Tests call Make themselves, after preparing any files it should load. Availability isn't cached
// by the service, so settings and variables may also change after that.
class EnginesServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Moves the default llama-server path into the temporary folder and clears the variable, so a
    // program installed on the developer's machine can't make Surya appear available.
    env_.Set("XDG_CONFIG_HOME", (user_ / "config").string());
    env_.Unset("LLAMA_CPP_BINARY");
    auto store = session::NewStore(ctx_, user_ / "quorel.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    store_->SetSecretBox(&box_);
  }
  void TearDown() override {
    // Null when SetUp failed before a test could call Make. The service holds a plain pointer to
    // the store, so it is closed first.
    if (service_) {
      ASSERT_TRUE(service_->Close().has_value());
    }
    (void)store_->Close();
  }
  std::filesystem::path EnginesFile() const { return ws_ / ".quorel/engines.json"; }
  // A service as the composition root builds it: modes loaded first, then
  // the recognition engines registered.
  void Make() {
    auto engines = std::make_unique<engine::Manager>(EnginesFile());
    // Succeeds without a modes file too, as in the tests that don't write one.
    ASSERT_TRUE(engines->Load().has_value());
    // The local vision address points at a port where no server is expected to listen, which keeps
    // "local-vlm" unavailable. The empty registry and the empty store leave the cloud engines
    // without a key.
    service_ = std::make_unique<Service>(ServiceConfig{.sessions = store_.get(),
                                                       .providers = &registry_,
                                                       .state_dir = ws_ / ".quorel",
                                                       .engines = std::move(engines),
                                                       .local_vision = {.base_url =
                                                                            "http://127.0.0.1:1"}});
    service_->RegisterVisionEngines();
    service_->RegisterPDFEngines();
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store_->SetConfig(ctx_, key, value).has_value());
  }
  // The engines of one function as the settings screen lists them.
  std::vector<engine::EngineInfo> Listed(std::string_view function_id) const {
    for (const engine::FunctionSnapshot& f : service_->Engines()->Functions()) {
      if (f.id == function_id) return f.engines;
    }
    return {};
  }
  // An unknown id is reported as a test failure besides returning false; otherwise a mistyped name
  // would quietly satisfy an EXPECT_FALSE.
  bool Available(std::string_view function_id, std::string_view engine_id) const {
    for (const engine::EngineInfo& e : Listed(function_id)) {
      if (e.info.id == engine_id) return e.available;
    }
    ADD_FAILURE() << "no engine " << engine_id << " in " << function_id;
    return false;
  }

  testing::ScopedEnv env_;
  const Context ctx_ = Context::Background();
  TempDir ws_;
  TempDir user_;
  // Declared before the store that holds its address, so it is destroyed after it.
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  std::unique_ptr<session::SqliteSessionStore> store_;
  provider::Registry registry_;
  std::unique_ptr<Service> service_;
};

// Covers three things about one freshly made service: the engines listed for each function, the
// names given to results, and which engines are available on a bare machine.
TEST_F(EnginesServiceTest, RecognitionFunctionsAndTheirEngines) {
  Make();
  std::map<std::string, std::vector<std::string>> ids;
  for (const engine::FunctionSnapshot& f : service_->Engines()->Functions()) {
    // Engines are collected in listing order, so the comparisons below fix the order of
    // registration as well as the ids.
    for (const engine::EngineInfo& e : f.engines) ids[f.id].push_back(e.info.id);
  }
  EXPECT_EQ(ids["ocr"], (std::vector<std::string>{"local-vlm", "ai-vision"}));
  EXPECT_EQ(ids["vision"], (std::vector<std::string>{"local-vlm", "ai-vision"}));
  EXPECT_EQ(ids["pdf_extract"], (std::vector<std::string>{"surya", "pypdf", "rapidocr", "vlm"}));
  struct Case {
    std::string function;
    engine::Info want;
  };
  const std::vector<Case> cases = {
      {"ocr", {"local-vlm", "Локальный VLM", "local", true}},
      {"vision", {"ai-vision", "Мультимодальный ИИ по ключу (расширенный)", "api", false}},
      {"pdf_extract", {"surya", "Surya 2 (локальный, с геометрией)", "local", true}},
      {"pdf_extract", {"pypdf", "pypdf (текстовый слой)", "local", true}},
      {"pdf_extract", {"rapidocr", "rapidocr (офлайн OCR)", "local", true}},
      {"pdf_extract", {"vlm", "Мультимодальный ИИ по ключу (сканы)", "api", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.id);
    // Looks the engine up by id within its function; the whole record is compared, including the
    // kind and the free flag.
    EXPECT_EQ(service_->EngInfo(c.function, c.want.id), c.want);
  }
  // A PDF result is named after the programs that did the work, as the
  // module reports them; only its id and kind come from the mode's engine.
  struct PDFCase {
    std::string method, model;
    engine::Info want;
  };
  // The second case splits at the spaced plus alone, so "(rus+eng)" stays inside the tesseract
  // entry. An empty model keeps the engine's name, "vlm" ignores the model, an unknown program
  // appears as written, and an unknown method still gets a program name but no kind.
  const std::vector<PDFCase> pdf_cases = {
      {"surya", "PyMuPDF 1.21.1", {"surya", "PyMuPDF (текстовый слой)", "local", true}},
      {"surya",
       "PyMuPDF 1.21.1 + tesseract 5.3.0 (rus+eng)",
       {"surya", "PyMuPDF (текстовый слой) + Tesseract (офлайн OCR)", "local", true}},
      {"rapidocr", "tesseract 5.3.0 (eng)", {"rapidocr", "Tesseract (офлайн OCR)", "local", true}},
      {"pypdf", "pypdf 3.17.4", {"pypdf", "pypdf (текстовый слой)", "local", true}},
      {"surya", "surya 0.4", {"surya", "Surya 2 (локальный, с геометрией)", "local", true}},
      {"surya", "", {"surya", "Surya 2 (локальный, с геометрией)", "local", true}},
      {"vlm", "vision-mini", {"vlm", "Мультимодальный ИИ по ключу (сканы)", "api", false}},
      {"surya", "something-else 2", {"surya", "something-else 2", "local", true}},
      {"odd", "tesseract 5", {"odd", "Tesseract (офлайн OCR)", "", false}},
  };
  for (const PDFCase& c : pdf_cases) {
    SCOPED_TRACE(c.method + " / " + c.model);
    EXPECT_EQ(service_->PdfEngInfo(c.method, c.model), c.want);
  }
  // Without a local server, a key or a llama.cpp program only the text-layer
  // and offline engines are available.
  EXPECT_FALSE(Available("ocr", "local-vlm"));
  EXPECT_FALSE(Available("ocr", "ai-vision"));
  EXPECT_FALSE(Available("pdf_extract", "surya"));
  EXPECT_TRUE(Available("pdf_extract", "pypdf"));
  EXPECT_TRUE(Available("pdf_extract", "rapidocr"));
  EXPECT_FALSE(Available("pdf_extract", "vlm"));
}

// Only the exact lowercase spelling is retired. The capitalised one is left in memory and in the
// file, although it names no registered engine.
TEST_F(EnginesServiceTest, RetiredModeIsResetOnlyWhenSpelledExactly) {
  std::filesystem::create_directories(EnginesFile().parent_path());
  // Written before Make, which loads the modes; the reset happens while the engines are being
  // registered.
  ASSERT_TRUE(base::WriteFileAtomic(
                  EnginesFile(),
                  R"({"modes":{"ocr":"polza","vision":"Polza","pdf_extract":"polza"}})")
                  .has_value());
  Make();
  EXPECT_EQ(service_->Engines()->Mode("ocr"), "auto");
  EXPECT_EQ(service_->Engines()->Mode("vision"), "Polza");
  EXPECT_EQ(service_->Engines()->Mode("pdf_extract"), "auto");
  // Read back from disk to prove that the reset was saved and not just changed in memory, so the
  // next start doesn't meet the old mode again.
  const nlohmann::json saved = nlohmann::json::parse(*base::ReadFile(EnginesFile(), 1 << 20));
  EXPECT_EQ(saved["modes"]["ocr"], "auto");
  EXPECT_EQ(saved["modes"]["pdf_extract"], "auto");
  EXPECT_EQ(saved["modes"]["vision"], "Polza");
}

// Both functions are registered with the same two engines, so this guards against a mode being
// stored per engine instead of per function.
TEST_F(EnginesServiceTest, OcrAndVisionKeepTheirOwnModes) {
  Make();
  ASSERT_TRUE(service_->Engines()->SetMode("ocr", "ai-vision").has_value());
  EXPECT_EQ(service_->Engines()->Mode("ocr"), "ai-vision");
  EXPECT_EQ(service_->Engines()->Mode("vision"), "auto");
}

TEST_F(EnginesServiceTest, PdfEngineArgumentFromTheMode) {
  Make();
  // No modes file exists here, so this is the default of a first start.
  EXPECT_EQ(service_->PdfEngineArg(), "auto");
  for (const auto& [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"local", "surya"}, {"auto", "auto"}, {"pypdf", "pypdf"}, {"vlm", "vlm"},
           {"rapidocr", "rapidocr"}}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(service_->Engines()->SetMode("pdf_extract", mode).has_value());
    EXPECT_EQ(service_->PdfEngineArg(), want);
  }
  Service bare(ServiceConfig{.state_dir = ws_ / "bare"});
  // A service without an engine manager gives an empty argument, which differs from "auto".
  EXPECT_EQ(bare.PdfEngineArg(), "");
  ASSERT_TRUE(bare.Close().has_value());
}

// Goes through the sources in the order SuryaAvailable checks them: neither present, the variable,
// an empty variable, then the default path. One service is used throughout, so each step also
// shows that availability is worked out anew.
TEST_F(EnginesServiceTest, SuryaNeedsTheVariableOrAProgramAtTheDefaultPath) {
  Make();
  EXPECT_FALSE(Available("pdf_extract", "surya"));
  // The program doesn't exist, yet the engine counts as available: setting the variable is taken
  // as the user's word.
  env_.Set("LLAMA_CPP_BINARY", "/nonexistent/llama-server");
  EXPECT_TRUE(Available("pdf_extract", "surya"));
  env_.Set("LLAMA_CPP_BINARY", "");
  EXPECT_FALSE(Available("pdf_extract", "surya"));
  const std::filesystem::path program = DefaultLlamaServerPath();
  // Makes sure the path lies in the temporary folder before the next lines create a file there.
  EXPECT_TRUE(program.string().starts_with((user_ / "config").string())) << program;
  std::filesystem::create_directories(program.parent_path());
  // An empty file that can't be executed is enough, since just the presence of the entry is
  // checked.
  ASSERT_TRUE(base::WriteFileAtomic(program, "").has_value());
  EXPECT_TRUE(Available("pdf_extract", "surya"));
}

TEST_F(EnginesServiceTest, CloudPdfEngineNeedsAKey) {
  struct Case {
    std::map<std::string, std::string> settings;
    bool want;
  };
  // The fourth case shows the shared key stepping in when the own key is empty. The last one shows
  // that a vision key without "own" mode doesn't count.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"openai_api_key", "sk-o"}}, true},
      {{{"vision_mode", "own"}, {"vision_api_key", "sk-v"}}, true},
      {{{"vision_mode", "own"}, {"vision_api_key", ""}, {"openai_api_key", "sk-o"}}, true},
      {{{"vision_mode", "own"}, {"vision_api_key", ""}, {"openai_api_key", ""}}, false},
      {{{"vision_mode", "shared"}, {"vision_api_key", "sk-v"}, {"openai_api_key", ""}}, false},
  };
  Make();
  for (const Case& c : cases) {
    // All cases share one store, so the three keys are blanked first or a value from the previous
    // case would remain. An empty value counts as no key.
    for (const char* key : {"vision_mode", "vision_api_key", "openai_api_key"}) Set(key, "");
    for (const auto& [key, value] : c.settings) Set(key, value);
    SCOPED_TRACE(nlohmann::json(c.settings).dump());
    EXPECT_EQ(service_->PdfVLMConfigured(ctx_), c.want);
    // The listing must agree with the direct call, because the engine's availability function is
    // that same check.
    EXPECT_EQ(Available("pdf_extract", "vlm"), c.want);
  }
  Service bare(ServiceConfig{.state_dir = ws_ / "bare"});
  // Without a session store there are no settings to read, which means not configured rather than
  // an error.
  EXPECT_FALSE(bare.PdfVLMConfigured(ctx_));
  ASSERT_TRUE(bare.Close().has_value());
}

TEST(RunLLMTest, WithEnginesAnUnknownFunctionFailsWithoutFallingBack) {
  TempDir ws;
  auto doc = std::make_shared<FakeProvider>("doc", "doc-model");
  // Queued as bait: a fallback to the document provider would succeed with this text instead of
  // failing.
  doc->PushChat(Reply("should not be used"));
  Service s(ServiceConfig{.doc_provider = doc,
                          .state_dir = ws / ".quorel",
                          .engines = std::make_unique<engine::Manager>("")});
  base::Result<LLMCall> r = s.RunLLM(Context::Background(), "nobody_registered", Ask("hi"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "engine: unknown function \"nobody_registered\"");
  // The error alone wouldn't prove that the provider was left alone; the empty request list does.
  EXPECT_TRUE(doc->Requests().empty());
  ASSERT_TRUE(s.Close().has_value());
}

// Without an engine manager the function id picks the provider. Both providers are present and
// have different model names, so a wrong choice shows in the label and in the recorded requests.
TEST(RunLLMTest, WithoutEnginesTranslateUsesTheAgentAndTableMergeTheDocumentProvider) {
  TempDir ws;
  testing::FakeAgentPort agent;
  auto active = std::make_shared<FakeProvider>("agentfake", "agent-model");
  agent.registry.Add(active);
  ASSERT_TRUE(agent.registry.SetActive("agentfake").has_value());
  auto doc = std::make_shared<FakeProvider>("doc", "doc-model");
  Service s(ServiceConfig{.agent = &agent, .doc_provider = doc, .state_dir = ws / ".quorel"});
  EXPECT_EQ(s.LegacyLLMProvider("translate"), active);
  EXPECT_EQ(s.LegacyLLMProvider("table_merge"), doc);
  EXPECT_EQ(s.LegacyLLMProvider("correct_text"), doc);
  EXPECT_EQ(s.LegacyLLMProvider("suggest_title"), doc);

  active->PushChat(Reply("translated"));
  base::Result<LLMCall> t = s.RunLLM(Context::Background(), "translate", Ask("hi"));
  ASSERT_TRUE(t.has_value()) << t.error().What();
  EXPECT_EQ(t->response.message.content, "translated");
  EXPECT_EQ(t->engine, "agent-model");
  // Ask left the model empty, so RunLLM filled in the provider's default.
  EXPECT_EQ(active->Requests().at(0).model, "agent-model");

  doc->PushChat(Reply("merged"));
  provider::ChatRequest with_model = Ask("tables");
  // A model named by the caller must reach the provider unchanged, while the label returned still
  // shows the provider's default, "doc-model".
  with_model.model = "chosen";
  base::Result<LLMCall> m = s.RunLLM(Context::Background(), "table_merge", with_model);
  ASSERT_TRUE(m.has_value()) << m.error().What();
  EXPECT_EQ(m->engine, "doc-model");
  EXPECT_EQ(doc->Requests().at(0).model, "chosen");
  // Still the one translate request: the table merge didn't touch the agent's provider.
  EXPECT_EQ(active->Requests().size(), 1u);
  ASSERT_TRUE(s.Close().has_value());
}

// With no manager, agent or document provider the call must end in an error, not in a null pointer
// being used.
TEST(RunLLMTest, WithoutEnginesOrAgentThereIsNoProvider) {
  TempDir ws;
  Service s(ServiceConfig{.state_dir = ws / ".quorel"});
  EXPECT_EQ(s.LegacyLLMProvider("translate"), nullptr);
  base::Result<LLMCall> r = s.RunLLM(Context::Background(), "translate", Ask("hi"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "provider unavailable");
  // Without a manager to ask, the engine's text serves as both id and name.
  EXPECT_EQ(s.EngInfo("ocr", "whatever"), (engine::Info{"whatever", "whatever", "", false}));
  ASSERT_TRUE(s.Close().has_value());
}

}  // namespace
}  // namespace quorel::app
