// Image text recognition against a loopback Ollama and a loopback
// OpenAI-compatible service, and saving the recognised text.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb/stb_image_write.h>

#include "internal/app/http_error.h"
#include "internal/app/ocr.h"
#include "internal/app/service.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/app/vision_provider.h"
#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/engine/manager.h"
#include "internal/provider/registry.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using base::Context;
using base::testing::HttpRequest;
using base::testing::ResponseWriter;
using base::testing::TempDir;
using base::testing::TestHttpServer;

// Runs Service::OCR and OCRTextSave end to end: the fixture builds a real Service over a temporary
// SQLite store, while two loopback HTTP servers play the local model and the cloud. A test stores
// settings through Set or Cloud, builds the service with Make, then checks the text, model and
// engine it gets back, or the HTTP code. The fakes keep their requests, so a test can also tell
// which lane was called and with what prompt or picture. An empty answer string makes a fake fail,
// and that drives the fall-through paths.
void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

// A real JPEG: the local lane decodes what it sends.
std::string MakeJpeg() {
  const int w = 64, h = 48;
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  // The bytes count 0 to 199 and start over, 64 * 48 * 3 = 9216 in all, so the picture is not one
  // flat colour.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i % 200);
  std::string out;
  // The encoder hands its output over in pieces and Append adds each to `out`, so no file is
  // needed; 3 is the channel count, 90 the quality.
  stbi_write_jpg_to_func(Append, &out, w, h, 3, rgb.data(), 90);
  return out;
}
const std::string kJPEG = MakeJpeg();

// The local Ollama: lists one vision model; its chat answers `answer`, or
// fails when that is empty.
class FakeOllama {
 public:
  // The chat handler captures `this`, so the object must stay where it was built.
  explicit FakeOllama(std::string answer) : answer_(std::move(answer)) {
    server.Route("GET", "/api/tags", [](const HttpRequest&, ResponseWriter& w) {
      w.Respond(200, R"({"models":[{"name":"qwen3-vl:2b","capabilities":["vision"]}]})");
    });
    server.Route("POST", "/api/chat", [this](const HttpRequest&, ResponseWriter& w) {
      // A 500 with an error body, so recognition must go on to another engine or give up.
      if (answer_.empty()) return w.Respond(500, R"({"error":"model crashed"})");
      w.Respond(200, nlohmann::json{{"message", {{"content", answer_}}}}.dump());
    });
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  // The prompt of the last chat request.
  std::string Prompt() const {
    std::string prompt;
    // Later chats overwrite earlier ones; with none sent the result is empty. The path is checked
    // before the body is parsed, since the model listing is requested from the same server.
    for (const HttpRequest& r : server.Requests()) {
      if (r.path == "/api/chat") prompt = nlohmann::json::parse(r.body)["messages"][0]["content"];
    }
    return prompt;
  }

  TestHttpServer server;

 private:
  const std::string answer_;
};

// An OpenAI-compatible service; answers `answer`, or 500 when it is empty.
class FakeOpenAI {
 public:
  explicit FakeOpenAI(std::string answer) : answer_(std::move(answer)) {
    server.Route("POST", "/v1/chat/completions", [this](const HttpRequest&, ResponseWriter& w) {
      // An empty answer gives a 400 with an error object in place of `choices`.
      if (answer_.empty()) return w.Respond(400, R"({"error":{"message":"bad image"}})");
      w.Respond(200, nlohmann::json{{"choices", {{{"message", {{"role", "assistant"},
                                                               {"content", answer_}}}}}}}
                         .dump());
    });
  }
  std::string BaseURL() const { return server.Url("/v1"); }
  // The image URL of the last request.
  std::string ImageURL() const {
    std::string url;
    for (const HttpRequest& r : server.Requests()) {
      const nlohmann::json body = nlohmann::json::parse(r.body);
      // The content is walked as a list of typed parts; only an image_url part holds the picture.
      for (const auto& part : body["messages"][0]["content"]) {
        if (part["type"] == "image_url") url = part["image_url"]["url"];
      }
    }
    return url;
  }

  TestHttpServer server;

 private:
  const std::string answer_;
};

// The service borrows the store, registry and clock by raw pointer, so they are declared before
// service_ and outlive it.
class OCRServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a value set on the host out of the tests.
    env_.Unset("QUOREL_VISION_MODEL");
    auto store = session::NewStore(ctx_, user_ / "quorel.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    // box_ is handed over by address; it is declared before store_ and so is destroyed after it.
    store_->SetSecretBox(&box_);
  }
  void TearDown() override {
    // The service goes first, as it works on the store that is closed next.
    if (service_) EXPECT_TRUE(service_->Close().has_value());
    (void)store_->Close();
  }
  // Closes an earlier service and builds a new one, so a test can change the set-up midway; stored
  // settings carry over, as store_ stays. Without `with_engines` the config has no engine manager.
  // The default address is port 1 on loopback, where no server is expected, so the local lane
  // finds nothing.
  void Make(bool with_engines, std::string ollama_url = "http://127.0.0.1:1") {
    if (service_) ASSERT_TRUE(service_->Close().has_value());
    ServiceConfig cfg{.sessions = store_.get(),
                      .providers = &registry_,
                      .state_dir = ws_ / ".quorel",
                      .clock = &clock_};
    if (with_engines) cfg.engines = std::make_unique<engine::Manager>(ws_ / ".quorel/engines.json");
    cfg.local_vision.base_url = std::move(ollama_url);
    service_ = std::make_unique<Service>(std::move(cfg));
    service_->RegisterVisionEngines();
    service_->RegisterPDFEngines();
  }
  // The settings go to the store, not to the service, so this also takes effect when called after
  // Make.
  void Cloud(const FakeOpenAI& cloud) {
    Set("openai_api_key", "sk-test-ocr");
    Set("openai_base_url", cloud.BaseURL());
    Set("openai_model", "gpt-vision");
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store_->SetConfig(ctx_, key, value).has_value());
  }
  // The message is compared whole. The ASSERT guards the r.error() calls below it and leaves only
  // this helper, not the test.
  static void ExpectHttp(const base::Result<OCRResult>& r, int code, std::string_view text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(HttpCode(r.error()), code) << r.error().What();
    EXPECT_EQ(r.error().What(), text);
  }

  testing::ScopedEnv env_;
  const Context ctx_ = Context::Background();
  // Parent of the service's state folder; the database and the key file live apart from it, in
  // user_.
  TempDir ws_;
  TempDir user_;
  // No test moves it forward, which lets SavedTextKeepsItsBytes expect two saves under one name.
  base::testing::FakeClock clock_;
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  std::unique_ptr<session::SqliteSessionStore> store_;
  provider::Registry registry_;
  std::unique_ptr<Service> service_;
};

TEST_F(OCRServiceTest, InputChecks) {
  Make(true);
  ExpectHttp(service_->OCR(ctx_, std::string(kVisionMaxBase64 + 1, 'A'), ""), 413,
             "image too large");
  // OCR takes bare base64: ':' and ',' in the data URL prefix are outside the alphabet, so even a
  // good picture is refused.
  ExpectHttp(service_->OCR(ctx_, "data:image/png;base64," + base::EncodeBase64(kJPEG), ""), 400,
             "invalid image data");
  ExpectHttp(service_->OCR(ctx_, "not*base64", ""), 400, "invalid image data");
  // At the limit: on to the engines, of which none is there.
  ExpectHttp(service_->OCR(ctx_, std::string(kVisionMaxBase64, 'A'), ""), 502,
             kVisionNoProviderText);
}

TEST_F(OCRServiceTest, FailingLocalModelFallsThroughToTheCloudWithTheRealMediaType) {
  FakeOllama ollama("");
  FakeOpenAI cloud("Счёт № 5");
  Cloud(cloud);
  Make(true, ollama.Url());
  base::Result<OCRResult> r = service_->OCR(ctx_, base::EncodeBase64(kJPEG), "");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->text, "Счёт № 5");
  EXPECT_EQ(r->model, "gpt-vision");
  ASSERT_TRUE(r->engine.has_value());
  EXPECT_EQ(r->engine->id, "ai-vision");
  // The caller named no type, so image/jpeg must come from the bytes themselves; the base64 must
  // be the picture as it was given.
  EXPECT_EQ(cloud.ImageURL(), "data:image/jpeg;base64," + base::EncodeBase64(kJPEG));
  // Shows that the local model was tried before the cloud, and that an empty prompt is replaced by
  // the default one.
  EXPECT_EQ(ollama.Prompt(), kOCRDefaultPrompt);
  const nlohmann::json j = *r;
  EXPECT_EQ(j["engine"]["id"], "ai-vision");
  // Absent blocks are left out of the JSON, not written as null.
  EXPECT_FALSE(j.contains("blocks"));
}

TEST_F(OCRServiceTest, LocalModelAnswersFirst) {
  FakeOllama ollama("локальный текст");
  FakeOpenAI cloud("облако");
  Cloud(cloud);
  Make(true, ollama.Url());
  base::Result<OCRResult> r = service_->OCR(ctx_, base::EncodeBase64(kJPEG), "свой запрос");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->text, "локальный текст");
  EXPECT_EQ(r->model, "qwen3-vl:2b");
  EXPECT_EQ(r->engine->id, "local-vlm");
  EXPECT_EQ(ollama.Prompt(), "свой запрос");
  // The cloud is configured and would have answered, so a count of zero shows that local success
  // ended the search.
  EXPECT_EQ(cloud.server.RequestCount(), 0u);
}

TEST_F(OCRServiceTest, UnavailableRecognitionTexts) {
  const std::string image = base::EncodeBase64(kJPEG);
  {
    Make(true);
    ExpectHttp(service_->OCR(ctx_, image, ""), 502, kVisionNoProviderText);
    // Own mode with no vision key stored gets a message of its own, not the general one about a
    // missing provider.
    Set("vision_mode", "own");
    ExpectHttp(service_->OCR(ctx_, image, ""), 502, kVisionOwnKeyMissingText);
    // The store outlives Make, so the mode is cleared here or the next block would still run in
    // own mode.
    Set("vision_mode", "");
  }
  {
    FakeOllama ollama("");
    FakeOpenAI cloud("");
    Cloud(cloud);
    Make(true, ollama.Url());
    // Both lanes exist but fail, which reads differently from having no provider at all.
    ExpectHttp(service_->OCR(ctx_, image, ""), 502, "ocr unavailable");
    // Kept for the comparison below: the number of tries is not fixed here, only that it stops
    // growing once the cloud is ruled out.
    const size_t cloud_calls = cloud.server.RequestCount();
    EXPECT_GE(cloud_calls, 1u);
    // Local only, and the local model fails.
    ASSERT_TRUE(service_->Engines()->SetMode("ocr", "local-vlm").has_value());
    ExpectHttp(service_->OCR(ctx_, image, ""), 502, "ocr unavailable");
    EXPECT_EQ(cloud.server.RequestCount(), cloud_calls);
  }
  {
    FakeOpenAI cloud("");
    Cloud(cloud);
    Make(false);
    ExpectHttp(service_->OCR(ctx_, image, ""), 502, "ocr unavailable");
  }
}

TEST_F(OCRServiceTest, WithoutEngineManagerLocalThenCloudAsLegacy) {
  {
    FakeOllama ollama("раз");
    Make(false, ollama.Url());
    base::Result<OCRResult> r = service_->OCR(ctx_, base::EncodeBase64(kJPEG), "");
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->model, "local: qwen3-vl:2b");
    // The engine id is "legacy" for both lanes; the local model's name carries a "local: " prefix,
    // the cloud's below does not.
    EXPECT_EQ(*r->engine, (engine::Info{"legacy", "local: qwen3-vl:2b", "local", true}));
  }
  // The fake Ollama ended with its block and no cloud is set yet, so neither lane has a provider.
  Make(false);
  ExpectHttp(service_->OCR(ctx_, base::EncodeBase64(kJPEG), ""), 502, kVisionNoProviderText);
  FakeOpenAI cloud("два");
  Cloud(cloud);
  // Just a PNG signature and filler: enough to tell the type, and the cloud lane sends it on
  // without needing a whole picture.
  const std::string png = "\x89PNG\r\n\x1a\n....";
  base::Result<OCRResult> r = service_->OCR(ctx_, base::EncodeBase64(png), "");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->text, "два");
  EXPECT_EQ(*r->engine, (engine::Info{"legacy", "gpt-vision", "api", false}));
  EXPECT_TRUE(cloud.ImageURL().starts_with("data:image/png;base64,"));
}

TEST(SniffImageMimeTest, BySignature) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // Rows with NUL bytes give their length, since a string built from the bare literal would end at
  // the first NUL: "II*\0...." would shrink to three bytes. The HEIC and AVIF literals are split
  // because the f of "ftyp" would otherwise be read as part of the hex escape. Unknown and empty
  // input both answer image/png.
  const Case kCases[] = {
      {"\x89PNG\r\n\x1a\nxx", "image/png"},
      {kJPEG, "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"BM......", "image/bmp"},
      {std::string("II*\0....", 8), "image/tiff"},
      {std::string("MM\0*....", 8), "image/tiff"},
      {std::string("\0\0\0\x18" "ftypheic....", 16), "image/heic"},
      {std::string("\0\0\0\x18" "ftypavif....", 16), "image/avif"},
      {"plain text", "image/png"},
      {"", "image/png"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SniffImageMime(c.bytes), c.want);
  }
}

TEST_F(OCRServiceTest, SavedTextKeepsItsBytes) {
  Make(false);
  // Whitespace alone counts as no text.
  base::Result<std::filesystem::path> blank = service_->OCRTextSave("a.png", " \n\t ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(HttpCode(blank.error()), 400);
  EXPECT_EQ(blank.error().What(), "empty text");

  base::Result<std::filesystem::path> first = service_->OCRTextSave("Скан 1.png", "  один\n");
  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_EQ(first->parent_path(), ws_ / ".quorel/ocr");
  // The four letters and the space each become one underscore, counted by character and not by
  // UTF-8 byte; the digit stays and .png is dropped.
  EXPECT_TRUE(first->filename().string().ends_with("-_____1.txt")) << *first;
  // Comparing lengths pins the shape of the time stamp, 15 characters, without pinning the date.
  EXPECT_EQ(first->filename().string().size(), std::string("20260101-000000-_____1.txt").size());
  base::Result<std::filesystem::path> second = service_->OCRTextSave("Скан 1.png", "два");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);  // the same second: replaced
  EXPECT_EQ(*base::ReadFile(*second, 1 << 20), "два");
  base::Result<std::filesystem::path> third = service_->OCRTextSave("", "  три ");
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->filename().string().ends_with("-ocr.txt"));
  // An empty source name gives "ocr", and the outer blanks survive: trimming serves only the
  // emptiness check.
  EXPECT_EQ(*base::ReadFile(*third, 1 << 20), "  три ");
}

}  // namespace
}  // namespace quorel::app
