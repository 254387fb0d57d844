#include "desktop/bindings/contacts_bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/bindings/app.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/plugins/discovery.h"

namespace quorel::desktop {
namespace {

using nlohmann::json;

class ContactsBindingsTest : public ::testing::Test {
 protected:
  ContactsBindingsTest() {
    RegisterContactsBindings(b_, [this] { return dir_; });
  }
  base::Result<json> Call(std::string_view op, json args = json::array()) {
    return b_.Call(base::Context::Background(), op, args);
  }
  void MakeMailing() {
    tmp_.Write("mailing/registry.json", "{}");
    tmp_.Write(
        "mailing/data/contacts_1.json",
        R"([{"region":"Тверская область","governor":{"title":"Губернатор","fio":"Руденя","email":"gov@tver.ru"}}])");
    dir_ = tmp_ / "mailing";
  }

  base::testing::TempDir tmp_;
  std::filesystem::path dir_;
  Bindings b_;
};

TEST_F(ContactsBindingsTest, WithoutAMailingFolderTheListIsEmptyAndUpsertFails) {
  auto list = Call("ContactsList");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, json::array());
  auto up = Call("ContactsUpsert", json::array({{{"region", "Тверская область"}, {"role", "туризм"}}}));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().What(), "mailing dir not found");
}

TEST_F(ContactsBindingsTest, UpsertStoresTheContactAndAnswersTheMergedList) {
  MakeMailing();
  auto list = Call("ContactsList");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["fio"], "Руденя");
  EXPECT_EQ((*list)[0]["verified"], false);

  struct Bad {
    json contact;
    std::string_view want;
  };
  const Bad bad[] = {
      {{{"region", "Тверская область"}, {"role", ""}}, "region and role are required"},
      {{{"region", "  "}, {"role", "туризм"}}, "region and role are required"},
      {{{"region", "Тверская область"}, {"role", "Глава"}}, "unknown role: Глава"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.contact.dump());
    auto r = Call("ContactsUpsert", json::array({c.contact}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "custom.json"));
  EXPECT_FALSE(Call("ContactsUpsert", json::array({"not an object"})).has_value());

  auto merged = Call("ContactsUpsert",
                     json::array({{{"region", " Тверская область "},
                                   {"role", "туризм"},
                                   {"title", "Минтуризм"},
                                   {"verified", true}}}));
  ASSERT_TRUE(merged.has_value()) << merged.error().What();
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ((*merged)[1]["title"], "Минтуризм");
  EXPECT_EQ((*merged)[1]["source"], "custom");
  EXPECT_EQ((*merged)[1]["verified"], true);
  EXPECT_EQ(*Call("ContactsList"), *merged);
}

TEST_F(ContactsBindingsTest, PluginsListAnswersTheDiscoveredManifests) {
  tmp_.Write("ws/mailing/plugin.json", R"({"id":"mailing.registry","name":"Реестр","tab":{"position":3}})");
  RegisterPluginsList(b_, [this] {
    return plugins::Discover(tmp_ / "ws", {.workspace_trusted = true, .program_roots = std::vector<std::filesystem::path>{}});
  });
  auto list = Call("PluginsList");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "mailing.registry");
  EXPECT_EQ((*list)[0]["tab"]["position"], 3);
  EXPECT_FALSE((*list)[0].contains("engine"));
}

TEST(AppWithoutServiceTest, PluginsListIsEmptyAndTheOtherOperationsRefuse) {
  App app("full", "ru");
  Bindings b;
  app.Register(b);
  auto plugins = b.Call(base::Context::Background(), "PluginsList", json::array());
  ASSERT_TRUE(plugins.has_value());
  EXPECT_EQ(*plugins, json::array());
  for (std::string_view op : {"RegistryList", "RegistryUpsert", "RegistryUpdate", "BacklogList",
                              "BacklogUpsert", "BacklogUpdate", "ContactsList", "ContactsUpsert",
                              "ReportIssue", "DiagPush", "DiagConfigStatus", "DiagConfigExport",
                              "DiagConfigImport", "DiagProbe", "StorageState"}) {
    SCOPED_TRACE(op);
    auto r = b.Call(base::Context::Background(), op, json::array());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "агент не собран");
  }
  app.Close();
}

}  // namespace
}  // namespace quorel::desktop
