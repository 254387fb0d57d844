#include "desktop/bindings/service_bindings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/bindings/app.h"
#include "desktop/bindings/bindings.h"
#include "internal/app/service.h"
#include "internal/base/base64.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::desktop {
namespace {

using nlohmann::json;

class EngineBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::ServiceConfig cfg{.state_dir = ws_ / ".quorel"};
    cfg.engines = std::make_unique<engine::Manager>(ws_ / ".quorel/engines.json");
    cfg.local_vision.base_url = "http://127.0.0.1:1";
    service_ = std::make_unique<app::Service>(std::move(cfg));
    service_->RegisterVisionEngines();
    service_->RegisterPDFEngines();
    app_.SetService(MakeServiceBindings(*service_));
    app_.Register(bindings_);
  }
  void TearDown() override {
    app_.Close();
    service_.reset();
  }
  base::Result<json> Call(std::string_view op, json args) {
    return bindings_.Call(base::Context::Background(), op, args);
  }

  base::testing::TempDir ws_;
  std::unique_ptr<app::Service> service_;
  App app_{"full", "ru"};
  Bindings bindings_;
};

TEST_F(EngineBindingsTest, ModesAreSetSavedAndListed) {
  ASSERT_TRUE(Call("EngineSetMode", json::array({{{"ocr", "local"}}})).has_value());
  EXPECT_EQ(ws_.Read(".quorel/engines.json"), "{\n  \"modes\": {\n    \"ocr\": \"local\"\n  }\n}");
  base::Result<json> list = Call("EnginesList", json::array());
  ASSERT_TRUE(list.has_value()) << list.error().What();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["id"], "ocr");
  EXPECT_EQ((*list)[0]["mode"], "local");
  EXPECT_EQ((*list)[0]["engines"][0]["available"], false);  // no local server
  EXPECT_TRUE(Call("EngineSetMode", json::array({json::object()})).has_value());
  EXPECT_EQ(Call("EngineSetMode", json::array({{{"nope", "auto"}}})).error().What(),
            R"(unknown function "nope")");
}

TEST_F(EngineBindingsTest, VisionChecksAndProbeReportInsteadOfFailing) {
  base::Result<json> bad =
      Call("Vision", json::array({{{"image", "data:image/jpeg;base64,***"}, {"prompt", ""}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "invalid image data");
  base::Result<json> probe = Call("ProbeVision", json::array());
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ((*probe)["ok"], false);
  EXPECT_EQ((*probe)["expected"], "7391");
  EXPECT_FALSE((*probe)["error"].get<std::string>().empty());
}

TEST_F(EngineBindingsTest, NullPreferencesAreStoredAndReadBackAsTheDefaults) {
  ASSERT_TRUE(Call("SavePreferences", json::array({{{"language", "en"}}})).has_value());
  EXPECT_EQ((*Call("Preferences", json::array()))["language"], "en");
  base::Result<json> saved = Call("SavePreferences", json::array({nullptr}));
  ASSERT_TRUE(saved.has_value()) << saved.error().What();
  EXPECT_EQ(ws_.Read(".quorel/preferences.json"), "null");
  EXPECT_EQ(*Call("Preferences", json::array()),
            (json{{"language", "auto"}, {"session_naming", "auto"}}));
  EXPECT_FALSE(Call("SavePreferences", json::array({"auto"})).has_value());
}

TEST_F(EngineBindingsTest, RevealRefusesMissingPaths) {
  base::Result<json> r = Call("RevealInExplorer", json::array({{{"file", "/nonexistent/x"}}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kNotFound));
}

// The page's diagnostics operations: a pushed entry, a problem report and a
// verdict each land where the service keeps them; bad input is refused
// clearly.
TEST_F(EngineBindingsTest, DiagnosticsOperationsOfThePage) {
  base::Result<json> pushed = Call(
      "DiagPush", json::array({{{"type", "front"}, {"message", "render failed"},
                                {"ts", "not a time"}, {"meta", "not an object"}}}));
  ASSERT_TRUE(pushed.has_value()) << pushed.error().What();
  EXPECT_EQ((*pushed)["status"], "ok");
  service_->DiagFlush();
  ASSERT_EQ(service_->DiagSnapshot().size(), 1u);
  EXPECT_TRUE(service_->DiagSnapshot()[0].meta.is_null());
  EXPECT_NE(service_->DiagSnapshot()[0].timestamp, base::WallTime{});

  base::Result<json> issue =
      Call("ReportIssue", json::array({{{"symptom", " Не открывается файл "}, {"steps", 5}}}));
  ASSERT_TRUE(issue.has_value()) << issue.error().What();
  EXPECT_EQ((*issue)["symptom"], "Не открывается файл");
  EXPECT_EQ((*issue)["source"], "manual");
  EXPECT_EQ((*issue)["delivery_enabled"], false);
  EXPECT_FALSE(Call("ReportIssue", json::array({json::object()})).has_value());

  EXPECT_TRUE(Call("Feedback", json::array({{{"message", "ok"}, {"sentiment", "positive"}}})));
  EXPECT_FALSE(Call("Feedback", json::array({{{"message", 1}, {"sentiment", "positive"}}})));
  EXPECT_EQ(ws_.Read(".quorel/context/decisions.md"), "\n[positive] ok\n");

  base::Result<json> bad = Call("DiagConfigImport", json::array({{{"code", "%%%"}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "код не распознан: это не код переноса настроек диагностики");
  base::Result<json> status = Call("DiagConfigStatus", json::array());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->contains("delivery_enabled"));
}

TEST_F(EngineBindingsTest, DocumentOperationsAnswerThePage) {
  base::Result<json> exported =
      Call("Export", json::array({{{"format", "docx"}, {"text", "Привет"}, {"title", "t"}}}));
  ASSERT_TRUE(exported.has_value()) << exported.error().What();
  EXPECT_TRUE((*exported)["url"].get<std::string>().starts_with("/api/export-file/"));
  const std::string docx = ws_.Read(".quorel/exports/" + (*exported)["name"].get<std::string>());
  base::Result<json> html =
      Call("DocxToHTML", json::array({{{"data", base::EncodeBase64(docx)}}}));
  ASSERT_TRUE(html.has_value()) << html.error().What();
  EXPECT_NE((*html)["html"].get<std::string>().find("Привет"), std::string::npos);

  base::Result<json> saved = Call(
      "SaveFile", json::array({{{"filename", "../x.txt"}, {"dataBase64", base::EncodeBase64("x")}}}));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["path"], (ws_ / ".quorel/exports/x.txt").string());
  base::Result<json> opened = Call("OpenPath", json::array({{{"path", (ws_ / "x.txt").string()}}}));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (json{{"ok", false}, {"error", "open: путь вне каталога воркспейса"}}));
  base::Result<json> decoded =
      Call("DecodeToDataURL", json::array({{{"filename", "a.cr2"}, {"dataBase64", "AAAA"}}}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)["error"], "raw: cr2");

  base::Result<json> merged = Call(
      "TableMerge",
      json::array({{{"sources",
                     {{{"name", "a"}, {"tables", {{{"headers", {"x"}}, {"rows", {{"1"}}}}}}},
                      {{"name", "b"}, {"tables", {{{"headers", {"x"}}, {"rows", {{"2"}}}}}}}}}}}));
  ASSERT_TRUE(merged.has_value()) << merged.error().What();
  EXPECT_EQ((*merged)["method"], "identical");
  EXPECT_EQ((*merged)["rows"], json({{"1"}, {"2"}}));
}

}  // namespace
}  // namespace quorel::desktop
