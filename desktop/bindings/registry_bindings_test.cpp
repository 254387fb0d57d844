/*
 * Runs the page's registry, backlog and plugin operations by name against a real service whose
 * state lives in a temporary folder, with a fake in place of the agent. A test puts the files it
 * needs in place, calls Start, then passes each operation its arguments as a JSON array. The store
 * begins with seed records, so counts are compared with the number found at the start and not with
 * a fixed figure.
 */
#include "desktop/bindings/registry_bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/bindings/app.h"
#include "desktop/bindings/bindings.h"
#include "desktop/bindings/service_bindings.h"
#include "internal/app/service.h"
#include "internal/app/testing/fake_agent_port.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::desktop {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RegistryBindingsTest : public ::testing::Test {
 protected:
  // Called by each test and not from SetUp, so that a test can first write a registry file or set
  // the agent's workspace.
  void Start() {
    app::ServiceConfig cfg{.agent = &agent_, .state_dir = ws_ / ".quorel"};
    service_ = std::make_unique<app::Service>(std::move(cfg));
    app_.SetService(MakeServiceBindings(*service_));
    app_.Register(b_);
  }
  // The app is closed while the service behind its bindings still exists. The null check covers a
  // test that ended before Start.
  void TearDown() override {
    app_.Close();
    if (service_) (void)service_->Close();
    service_.reset();
  }
  // `args` is the whole argument list, so an operation on one object needs that object inside an
  // array.
  base::Result<json> Call(std::string_view op, json args = json::array()) {
    return b_.Call(base::Context::Background(), op, args);
  }

  base::testing::TempDir ws_;
  // Declared before the service, which holds a pointer to it, and so destroyed after it.
  app::testing::FakeAgentPort agent_;
  std::unique_ptr<app::Service> service_;
  App app_{"full", "ru"};
  Bindings b_;
};

TEST_F(RegistryBindingsTest, FindingsAreAddedListedAndEdited) {
  Start();
  // The registry starts with its seed findings.
  auto seeded = Call("RegistryList");
  ASSERT_TRUE(seeded.has_value()) << seeded.error().What();
  ASSERT_TRUE((*seeded)["entries"].is_array());
  const size_t seed = (*seeded)["entries"].size();

  auto empty = Call("RegistryUpsert", json::array({{{"cause", "x"}}}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().What(), "symptom or code required");
  // Blanks pass this check; the registry's own rules decide.
  auto blank = Call("RegistryUpsert", json::array({{{"symptom", "   "}}}));
  // Either outcome is accepted for a symptom of blanks; what matters is that a refusal does not
  // come from the binding's own check. If the entry was stored, the count below allows for it.
  if (!blank.has_value()) {
    EXPECT_NE(blank.error().What(), "symptom or code required");
  }
  // A number is refused as a symptom; it is not converted to text.
  EXPECT_FALSE(Call("RegistryUpsert", json::array({{{"symptom", 5}}})).has_value());

  auto added = Call("RegistryUpsert",
                    json::array({{{"symptom", "Экспорт PDF падает"}, {"future_key", {1, 2}}}}));
  ASSERT_TRUE(added.has_value()) << added.error().What();
  const std::string code = (*added)["code"].get<std::string>();
  // The request carried no code, so this one was given by the store. It serves as the address for
  // the updates below.
  EXPECT_FALSE(code.empty());
  EXPECT_EQ((*added)["future_key"], json({1, 2}));  // unknown keys kept as they came

  auto listed = Call("RegistryList");
  ASSERT_TRUE(listed.has_value());
  // If there were 10 seeds, 11 entries are expected, or 12 when the blank symptom was stored as
  // well.
  EXPECT_EQ((*listed)["entries"].size(), seed + 1 + (blank.has_value() ? 1 : 0));
  bool found = false;
  for (const json& e : (*listed)["entries"]) found = found || e["code"] == code;
  EXPECT_TRUE(found);

  auto updated = Call("RegistryUpdate", json::array({code, {{"cause", "шрифт"}}}));
  ASSERT_TRUE(updated.has_value()) << updated.error().What();
  EXPECT_EQ((*updated)["cause"], "шрифт");
  EXPECT_EQ((*updated)["symptom"], "Экспорт PDF падает");  // untouched members stay

  auto missing = Call("RegistryUpdate", json::array({"NO-SUCH-CODE", {{"cause", "x"}}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "not found");
  auto bad_status = Call("RegistryUpdate", json::array({code, {{"status", "почти"}}}));
  ASSERT_FALSE(bad_status.has_value());
  // The refusal quotes the value it did not accept, which shows that the status was the cause.
  EXPECT_THAT(bad_status.error().What(), HasSubstr("почти"));
}

TEST_F(RegistryBindingsTest, AnAutomaticFindingCannotBeEditedFromThePage) {
  Start();
  service_->DiagPush({.type = "backend", .code = "export_failed", .message = "boom"});
  // Flushed before the entries are read, so that the pushed error has reached the registry by
  // then.
  service_->DiagFlush();
  auto entries = service_->RegistryEntries();
  ASSERT_TRUE(entries.has_value());
  std::string code;
  for (const auto& e : *entries) {
    // The finding's code is not known in advance, so the entry is found by the mark in its source.
    if (e.source.find("diag-auto") != std::string::npos) code = e.code;
  }
  ASSERT_FALSE(code.empty()) << "the pushed error was not counted";
  auto r = Call("RegistryUpdate", json::array({code, {{"cause", "ручная правка"}}}));
  ASSERT_FALSE(r.has_value());
  // The message names the source mark, so the edit was refused because the finding is automatic
  // and not because its code was unknown.
  EXPECT_THAT(r.error().What(), HasSubstr("diag-auto"));
}

TEST_F(RegistryBindingsTest, BacklogTasksNeedATitleAndUnknownIdsAreNotFound) {
  Start();
  const size_t seed = (*Call("BacklogList"))["items"].size();
  auto empty = Call("BacklogUpsert", json::array({{{"title", ""}, {"why", "x"}}}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().What(), "title required");
  // The refused task left nothing behind.
  EXPECT_EQ((*Call("BacklogList"))["items"].size(), seed);

  auto added = Call("BacklogUpsert", json::array({{{"title", "Проверить экспорт"}}}));
  ASSERT_TRUE(added.has_value()) << added.error().What();
  const std::string id = (*added)["id"].get<std::string>();
  EXPECT_FALSE(id.empty());
  auto updated = Call("BacklogUpdate", json::array({id, {{"status", "done"}}}));
  ASSERT_TRUE(updated.has_value()) << updated.error().What();
  EXPECT_EQ((*updated)["status"], "done");
  // The patch held only a status, so the title must come through unchanged.
  EXPECT_EQ((*updated)["title"], "Проверить экспорт");
  auto bad = Call("BacklogUpdate", json::array({id, {{"status", "later"}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().What(), StartsWith("неизвестный статус задачи"));
  auto missing = Call("BacklogUpdate", json::array({"no-such-task", {{"status", "done"}}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "not found");
  // Only the one accepted task was added; the edits, refused or not, changed no count.
  ASSERT_EQ((*Call("BacklogList"))["items"].size(), seed + 1);
}

TEST_F(RegistryBindingsTest, AnUnreadableRegistryIsReportedWhileTheBacklogStillAnswers) {
  // Written before Start, so the service meets a registry file that is not valid JSON from the
  // beginning.
  ws_.Write(".quorel/registry.json", "{ not a list");
  Start();
  auto r = Call("RegistryList");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().What(), StartsWith("реестр не разобран: "));
  // Something must follow the prefix: the page is told the reason, not just that reading failed.
  EXPECT_GT(r.error().What().size(), std::string("реестр не разобран: ").size());
  auto backlog = Call("BacklogList");
  ASSERT_TRUE(backlog.has_value()) << backlog.error().What();
  EXPECT_TRUE((*backlog)["items"].is_array());
  // Changes are refused while the file is not read, and it stays as it was.
  EXPECT_FALSE(Call("RegistryUpsert", json::array({{{"symptom", "s"}}})).has_value());
}

TEST_F(RegistryBindingsTest, PluginsListUsesTheAgentsWorkspace) {
  ws_.Write("mailing/plugin.json", R"({"id":"mailing.registry","name":"Реестр"})");
  agent_.workspace = ws_.path().string();
  Start();
  // The workspace's manifest counts only when its configuration is trusted.
  auto listed = [&] {
    auto list = Call("PluginsList");
    EXPECT_TRUE(list.has_value());
    bool found = false;
    for (const json& m : *list) found = found || m["id"] == "mailing.registry";
    return found;
  };
  app::testing::ScopedEnv env;
  env.Set("QUOREL_TRUST_WORKSPACE_CONFIG", "");
  EXPECT_FALSE(listed());
  env.Set("QUOREL_TRUST_WORKSPACE_CONFIG", "1");
  EXPECT_TRUE(listed());
  // Without a workspace there is nothing of it to find.
  agent_.workspace.clear();
  // The trust setting is still "1" here, so only the missing workspace can explain the absence.
  EXPECT_FALSE(listed());
}

}  // namespace
}  // namespace quorel::desktop
