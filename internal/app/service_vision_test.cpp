/*
 * Checks image description, the recognition probe and the choice of a vision provider against
 * in-process HTTP servers that stand for Ollama and a cloud OCR service. The fake servers decode
 * the picture they receive and answer "7391" only if it looks like the probe, so a passing test
 * shows that the image survived the whole trip. The fixture keeps a real settings store in
 * temporary directories; a test writes settings, calls Make to build the service, and then calls
 * it. Make can leave out the engine manager, which sends the same calls down the direct local and
 * cloud path.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <nlohmann/json.hpp>

#include "internal/app/http_error.h"
#include "internal/app/probe_image.h"
#include "internal/app/service.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/app/vision_provider.h"
#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/engine/manager.h"
#include "internal/provider/openai_compat.h"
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

struct Pixels {
  int w = 0;
  int h = 0;
  std::vector<unsigned char> gray;
};

// Returns the picture as one byte per pixel, row by row, so pixel (x, y) sits at y * w + x.
Pixels DecodeGray(std::string_view bytes) {
  Pixels p;
  int comp = 0;
  // The last argument asks stb for a single channel whatever the file holds; `comp` receives the
  // file's own channel count and is not used.
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &p.w, &p.h, &comp, 1);
  if (data == nullptr) return p;
  // The pixels are copied because the buffer belongs to stb and is freed on the next line. The
  // cast makes the product a size_t, not an int.
  p.gray.assign(data, data + static_cast<size_t>(p.w) * p.h);
  stbi_image_free(data);
  return p;
}

// A PNG of the probe: white margins of 60 pixels, dark digits inside.
bool LooksLikeProbe(std::string_view png) {
  const Pixels p = DecodeGray(png);
  // With 60 pixels of margin on both sides, a picture 200 wide leaves at least 80 for the digits.
  if (p.w < 200 || p.h < 200) return false;
  int dark = 0;
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      const unsigned char v = p.gray[static_cast<size_t>(y) * p.w + x];
      // For a width of 400 the side margins are columns 0 to 59 and 340 to 399.
      const bool margin = x < 60 || y < 60 || x >= p.w - 60 || y >= p.h - 60;
      if (margin && v != 255) return false;
      // Only clearly dark pixels count; the greys from 64 up, such as smoothed glyph edges, are
      // allowed inside but prove nothing.
      if (v < 64) ++dark;
    }
  }
  // Rejects a picture that has the right size and white margins but no digits in it.
  return dark > 1000;
}

// The local Ollama server: lists one vision model and "reads" the probe when
// the picture it gets is one.
class FakeOllama {
 public:
  FakeOllama() {
    // The handler reads `tags` at request time, so a test could change the model list after
    // construction.
    server.Route("GET", "/api/tags",
                 [this](const HttpRequest&, ResponseWriter& w) { w.Respond(200, tags.dump()); });
    server.Route("POST", "/api/chat", [](const HttpRequest& r, ResponseWriter& w) {
      const nlohmann::json req = nlohmann::json::parse(r.body);
      // The image arrives here as bare base64, without the data URL prefix that the cloud server
      // has to strip.
      const std::string image =
          *base::DecodeBase64(req["messages"][0]["images"][0].get<std::string>());
      const std::string text = LooksLikeProbe(image) ? "7391" : "no digits";
      w.Respond(200, nlohmann::json{{"message", {{"content", text}}}}.dump());
    });
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  // The extra braces make "models" an array holding one object. The member is declared before
  // `server`, so it is ready before the routes are added and is destroyed only after the server.
  nlohmann::json tags = {{"models", {{{"name", "qwen3-vl:2b"}, {"capabilities", {"vision"}}}}}};
  TestHttpServer server;
};

// The cloud OCR preset over the OpenAI-compatible wire: answers grounded text.
class FakeCloudOCR {
 public:
  FakeCloudOCR() {
    server.Route(
        "POST", "/v1/endpoints/generate/chat/completions",
        [](const HttpRequest& r, ResponseWriter& w) {
          const nlohmann::json req = nlohmann::json::parse(r.body);
          std::string image;
          // The content is a list of text and image parts, so the picture is looked up by type and
          // not by position.
          for (const auto& part : req["messages"][0]["content"]) {
            if (part["type"] == "image_url") {
              std::string url = part["image_url"]["url"];
              // Cuts everything up to the first comma, turning "data:image/png;base64,AAAA" into
              // "AAAA". Without a comma, find gives npos, npos + 1 wraps to 0 and the whole string
              // is kept.
              image = *base::DecodeBase64(url.substr(url.find(',') + 1));
            }
          }
          // The reply carries a label and a box in markers before the digits, so the tests can
          // check that the markers end up in `blocks` and not in the text.
          const std::string text =
              LooksLikeProbe(image) ? "<|det|>text [60, 60, 380, 200]<|/det|>7391" : "nothing";
          w.Respond(200,
                    nlohmann::json{
                        {"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}
                        .dump());
        });
  }
  std::string BaseURL() const { return server.Url("/v1/endpoints/generate"); }
  TestHttpServer server;
};

// Member order matters here: members are destroyed from last to first, so the service goes before
// the registry and the store it points to, and the store before its secret box and directory.
class VisionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A model set in the developer's environment could otherwise change which model the tests see.
    env_.Unset("QUOREL_VISION_MODEL");
    auto store = session::NewStore(ctx_, user_ / "quorel.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    // The store gets a plain pointer; the fixture owns the box and keeps it alive longer than the
    // store.
    store_->SetSecretBox(&box_);
  }
  void TearDown() override {
    // The service holds a raw pointer to the store, so it is closed first. It is null when a test
    // stopped before Make.
    if (service_) {
      ASSERT_TRUE(service_->Close().has_value());
    }
    (void)store_->Close();
  }
  // Builds a fresh service over the same store, so settings written earlier carry over when a test
  // calls it twice.
  void Make(bool with_engines, std::string ollama_url) {
    ServiceConfig cfg{
        .sessions = store_.get(), .providers = &registry_, .state_dir = ws_ / ".quorel"};
    // Without this the service has no manager, and Vision and ProbeVision take their direct path
    // with the "legacy" engine id.
    if (with_engines) cfg.engines = std::make_unique<engine::Manager>(ws_ / ".quorel/engines.json");
    cfg.local_vision.base_url = std::move(ollama_url);
    service_ = std::make_unique<Service>(std::move(cfg));
    // Registration runs with and without a manager, so both calls have to cope with a service that
    // has none.
    service_->RegisterVisionEngines();
    service_->RegisterPDFEngines();
  }
  // Works before or after Make, since the vision code reads the settings when it is called.
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store_->SetConfig(ctx_, key, value).has_value());
  }
  static void ExpectHttp(const base::Result<VisionResponse>& r, int code, std::string_view text) {
    // Guards the r.error() calls below, which are valid only on a failed result. The assert leaves
    // this helper but not the calling test.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(HttpCode(r.error()), code) << r.error().What();
    EXPECT_EQ(r.error().What(), text);
  }

  testing::ScopedEnv env_;
  const Context ctx_ = Context::Background();
  TempDir ws_;
  TempDir user_;
  // The key file lives in `user_`, which is why that directory is declared above.
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  std::unique_ptr<session::SqliteSessionStore> store_;
  // Left empty, so in the fixture tests a cloud provider can come only from stored settings.
  provider::Registry registry_;
  std::unique_ptr<Service> service_;
};

TEST(ProbeImageTest, DigitsDrawnWithDejaVuInsideWhiteMargins) {
  base::Result<std::string> png = ProbeImage();
  ASSERT_TRUE(png.has_value()) << png.error().What();
  EXPECT_TRUE(LooksLikeProbe(*png));
  // A font that cannot be loaded must surface as an error naming the step, not as a blank picture.
  const base::Result<std::string> missing = ProbeImage("/nonexistent/font.ttf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().What().starts_with("vision probe: разбор встроенного шрифта: "));
}

TEST(ProbeImageTest, MatchingKeepsOnlyDigitsInOrder) {
  struct Case {
    std::string answer;
    bool want;
  };
  // "Цифры: 7, 3, 9, 1." is reduced to "7391" and matches, and "x17391x" shows that extra digits
  // around the number are accepted. Swapped, missing or spelled-out digits are not.
  const std::vector<Case> cases = {
      {"7391", true},
      {"7 3 9 1", true},
      {"Цифры: 7, 3, 9, 1.", true},
      {"x17391x", true},
      {"7931", false},
      {"739", false},
      {"", false},
      {"seven three nine one", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(ProbeMatched(c.answer, "7391"), c.want);
  }
}

TEST_F(VisionServiceTest, ProbeReadBackThroughTheLocalLane) {
  FakeOllama ollama;
  Make(true, ollama.Url());
  const VisionProbeResult r = service_->ProbeVision(ctx_);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.text, "7391");
  // Through the manager the model name comes bare; the "local: " prefix belongs to the path
  // without a manager.
  EXPECT_EQ(r.model, "qwen3-vl:2b");
  ASSERT_TRUE(r.engine.has_value());
  EXPECT_EQ(*r.engine, (engine::Info{"local-vlm", "Локальный VLM", "local", true}));
  // The conversion goes through to_json, so the checks below cover the optional keys of a
  // successful probe.
  const nlohmann::json j = r;
  EXPECT_EQ(j["expected"], "7391");
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("blocks"));
}

TEST_F(VisionServiceTest, ProbeReadBackThroughTheCloudOCRPreset) {
  FakeCloudOCR cloud;
  // No vision_model is set, so the model name checked below comes from the defaults of own mode.
  Set("vision_mode", "own");
  Set("vision_api_key", "sk-ocr-test");
  Set("vision_base_url", cloud.BaseURL());
  Make(true, "http://127.0.0.1:1");  // no local server
  const VisionProbeResult r = service_->ProbeVision(ctx_);
  EXPECT_TRUE(r.ok) << r.error;
  // The fake sent markers, a label and a box along with the digits; the text must hold the digits
  // alone.
  EXPECT_EQ(r.text, "7391");
  EXPECT_EQ(r.model, "unlimited-ocr");
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(r.blocks[0].label, "text");
  ASSERT_TRUE(r.engine.has_value());
  EXPECT_EQ(r.engine->id, "ai-vision");
  // The preset gets its own prompt, before the image, and not the caller's.
  const HttpRequest req = cloud.server.WaitForRequest(0);
  const nlohmann::json body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["messages"][0]["content"][0]["type"], "text");
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "<image>document parsing.");
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-ocr-test");
}

TEST_F(VisionServiceTest, OwnModeWithoutKeyGivesItsText) {
  Set("vision_mode", "own");
  Make(true, "http://127.0.0.1:1");
  // Vision checks only that the base64 decodes, so three bytes that are no picture are enough to
  // reach the engines.
  ExpectHttp(service_->Vision(ctx_, base::EncodeBase64("img"), "", "image/png"), 502,
             kVisionOwnKeyMissingText);
  EXPECT_EQ(service_->ProbeVision(ctx_).error, kVisionOwnKeyMissingText);
}

TEST_F(VisionServiceTest, InputChecksComeFirst) {
  Make(true, "http://127.0.0.1:1");
  // A run of 'A's is valid base64, as the last case here shows, so the first one is refused for
  // its size alone.
  ExpectHttp(service_->Vision(ctx_, std::string(kVisionMaxBase64 + 4, 'A'), "", "image/png"), 413,
             "image too large");
  ExpectHttp(service_->Vision(ctx_, "not*base64", "", "image/png"), 400, "invalid image data");
  // Exactly at the limit passes the size check and reaches the engines.
  ExpectHttp(service_->Vision(ctx_, std::string(kVisionMaxBase64, 'A'), "", "image/png"), 502,
             kVisionNoProviderText);
}

TEST_F(VisionServiceTest, LocalModeWithoutLocalModelCallsNoEngine) {
  FakeCloudOCR cloud;
  Set("openai_api_key", "sk-test");
  // A working cloud provider is configured on purpose: the zero request count below then proves
  // that local mode kept the image from it, not that there was nowhere to send it.
  Set("openai_base_url", cloud.BaseURL());
  Make(true, "http://127.0.0.1:1");
  ASSERT_TRUE(service_->Engines()->SetMode("ocr", "local").has_value());
  const VisionProbeResult r = service_->ProbeVision(ctx_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kVisionNoProviderText);
  EXPECT_EQ(cloud.server.RequestCount(), 0u);
}

TEST_F(VisionServiceTest, FailedEngineLookupGivesTheGeneralText) {
  // A stored mode naming an engine this build does not have: the lookup fails
  // before any engine runs, which is no provider error.
  std::filesystem::create_directories(ws_ / ".quorel");
  // Written to the path that Make hands to the manager, before Load reads it.
  ASSERT_TRUE(base::WriteFileAtomic(ws_ / ".quorel/engines.json",
                                    R"({"modes":{"vision":"retired","ocr":"retired"}})")
                  .has_value());
  Make(true, "http://127.0.0.1:1");
  // Loading accepts the unknown engine name; the failure shows only when the engines of a function
  // are looked up.
  ASSERT_TRUE(service_->Engines()->Load().has_value());
  ExpectHttp(service_->Vision(ctx_, base::EncodeBase64("img"), "", "image/png"), 502,
             kVisionNoProviderText);
  EXPECT_EQ(service_->ProbeVision(ctx_).error, kVisionNoProviderText);
  // The own-mode text still wins when that is what the user must fix.
  Set("vision_mode", "own");
  ExpectHttp(service_->Vision(ctx_, base::EncodeBase64("img"), "", "image/png"), 502,
             kVisionOwnKeyMissingText);
}

TEST_F(VisionServiceTest, DescribeThroughTheVisionFunctionReportsTheEngine) {
  FakeOllama ollama;
  Make(true, ollama.Url());
  base::Result<VisionResponse> r =
      service_->Vision(ctx_, base::EncodeBase64(*ProbeImage()), "", "image/png");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->description, "7391");
  EXPECT_EQ(r->engine.id, "local-vlm");
  // The default Russian prompt went to the model.
  std::string prompt;
  // The server also records the model list request, so only the chat call is examined.
  for (const HttpRequest& req : ollama.server.Requests()) {
    if (req.path == "/api/chat") prompt = nlohmann::json::parse(req.body)["messages"][0]["content"];
  }
  EXPECT_EQ(prompt, kVisionDefaultPrompt);
}

TEST_F(VisionServiceTest, WithoutEngineManagerTheLocalLaneThenTheCloudAnswerAsLegacy) {
  FakeOllama ollama;
  Make(false, ollama.Url());
  VisionProbeResult r = service_->ProbeVision(ctx_);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.model, "local: qwen3-vl:2b");
  // The model name, with its prefix, also serves as the engine name on this path.
  EXPECT_EQ(*r.engine, (engine::Info{"legacy", "local: qwen3-vl:2b", "local", true}));
  // Closed by hand because the second Make replaces the service, and TearDown closes only the last
  // one.
  ASSERT_TRUE(service_->Close().has_value());

  FakeCloudOCR cloud;
  Set("vision_mode", "own");
  Set("vision_api_key", "sk-ocr-test");
  Set("vision_base_url", cloud.BaseURL());
  // With the local address dead, the answer can come only from the cloud server configured above.
  Make(false, "http://127.0.0.1:1");
  base::Result<VisionResponse> v =
      service_->Vision(ctx_, base::EncodeBase64(*ProbeImage()), "describe", "image/png");
  ASSERT_TRUE(v.has_value()) << v.error().What();
  EXPECT_EQ(v->description, "7391");
  EXPECT_EQ(v->engine, (engine::Info{"legacy", "unlimited-ocr", "api", false}));
  ASSERT_EQ(v->blocks.size(), 1u);
  // The box must reach the JSON with the same four numbers the server put between its markers.
  EXPECT_EQ(nlohmann::json(*v)["blocks"][0]["bbox"], nlohmann::json({60, 60, 380, 200}));
}

TEST_F(VisionServiceTest, LocalRecognitionKeepsImagesOffTheChatModel) {
  const std::string png = *ProbeImage();
  // The type is left empty, yet the plan is expected to find image/png.
  const FileInfo file{.name = "scan.png", .type = "", .data = "data:image/png;base64," +
                                                               base::EncodeBase64(png)};
  struct Case {
    std::string ocr_mode;
    std::string vision_mode;
    bool image_sent;
  };
  // Setting either function to "local" is enough to keep the image back; "auto" or a named cloud
  // engine lets it through.
  const std::vector<Case> cases = {
      {"auto", "auto", true},
      {"ai-vision", "auto", true},
      {"local", "auto", false},
      {"auto", "local", false},
      {"local", "local", false},
  };
  Make(true, "http://127.0.0.1:1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ocr_mode + " / " + c.vision_mode);
    // Both modes are set in each round because one service runs all the cases and would keep the
    // previous values.
    ASSERT_TRUE(service_->Engines()->SetMode("ocr", c.ocr_mode).has_value());
    ASSERT_TRUE(service_->Engines()->SetMode("vision", c.vision_mode).has_value());
    EXPECT_EQ(service_->VisionToChatEnabled(ctx_), c.image_sent);
    const AttachmentPlan plan = service_->PlanFiles(ctx_, "что тут?", {file});
    if (c.image_sent) {
      ASSERT_EQ(plan.images.size(), 1u);
      EXPECT_EQ(plan.images[0].mime, "image/png");
      EXPECT_THAT(plan.text, ::testing::HasSubstr("scan.png (image/png)"));
    } else {
      EXPECT_TRUE(plan.images.empty());
      // The size given is that of the decoded file, not of its longer base64 text.
      EXPECT_THAT(plan.text, ::testing::HasSubstr(
                                 "[Binary file: " + std::to_string(png.size()) + " bytes]"));
    }
  }
}

TEST(ChooseVisionProviderTest, RegistryThenOpenAISettingsThenAnthropicSettings) {
  provider::Registry registry;
  registry.Add(std::make_shared<provider::OpenAICompat>(
      "sk-reg", "http://127.0.0.1:9/v1", "gpt-reg",
      std::vector<provider::OpenAIOption>{provider::WithOpenAIName("openai")}));
  // Keys for both providers are present from the start; later steps remove the winner to reveal
  // the next in line.
  std::map<std::string, std::string> s = {{"openai_api_key", "sk-set"},
                                          {"openai_base_url", "http://127.0.0.1:8/v1"},
                                          {"anthropic_api_key", "sk-ant"}};
  base::Result<VisionProvider> got = ChooseVisionProvider(s, &registry);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DefaultModel(), "gpt-reg");

  // Without a registry the OpenAI settings win, and as no model is stored the default one is used.
  got = ChooseVisionProvider(s, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name(), "openai");
  EXPECT_EQ(got->BaseURL(), "http://127.0.0.1:8/v1");
  EXPECT_EQ(got->DefaultModel(), "gpt-4o-mini");

  s.erase("openai_api_key");
  got = ChooseVisionProvider(s, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name(), "anthropic");
  EXPECT_EQ(got->DefaultModel(), "claude-sonnet-5");

  s.erase("anthropic_api_key");
  EXPECT_EQ(ChooseVisionProvider(s, nullptr).error().What(), kVisionNoProviderText);

  // The own mode tries nothing else.
  s = {{"vision_mode", "own"}, {"openai_api_key", "sk-set"}};
  // The registry and the OpenAI key could both serve, but own mode accepts only its own key.
  EXPECT_EQ(ChooseVisionProvider(s, &registry).error().What(), kVisionOwnKeyMissingText);
  s["vision_api_key"] = "sk-ocr";
  got = ChooseVisionProvider(s, &registry);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name(), "vision");
  // With a key but no stored address, own mode falls back to the OCR preset.
  EXPECT_EQ(got->BaseURL(), kOCRPresetBaseURL);
  EXPECT_TRUE(got->IsOCRPreset());
}

TEST(ChooseVisionProviderTest, PresetByModelNameInAnyCase) {
  // The address is not the preset's, so the preset is recognised by the model name alone, with
  // spaces trimmed and case ignored.
  const std::map<std::string, std::string> s = {{"vision_mode", "own"},
                                                {"vision_api_key", "k"},
                                                {"vision_base_url", "http://127.0.0.1:7/v1"},
                                                {"vision_model", "  UNLIMITED-OCR "}};
  EXPECT_TRUE(ChooseVisionProvider(s, nullptr)->IsOCRPreset());
  const std::map<std::string, std::string> other = {{"openai_api_key", "k"},
                                                    {"openai_base_url", "http://127.0.0.1:7/v1"}};
  EXPECT_FALSE(ChooseVisionProvider(other, nullptr)->IsOCRPreset());
}

}  // namespace
}  // namespace quorel::app
