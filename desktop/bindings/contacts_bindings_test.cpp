/*
 * Drives the contacts and plugin operations through Bindings::Call, as named calls with a JSON
 * array of arguments, over files in a temporary folder. The fixture starts without a mailing
 * folder; MakeMailing creates one with a single registry contact, and the tests then add to it
 * through ContactsUpsert or by writing custom.json directly. Besides the answers, the tests look
 * at custom.json itself, to show that a refused call leaves the disk as it was. The last test uses
 * a real App instead and checks what the same operations answer when it has no service.
 */
#include "desktop/bindings/contacts_bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/bindings/app.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/plugins/discovery.h"

namespace quorel::desktop {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Holds the folder, the path the operations see and the bindings under test. The bindings come
// last among the members, so they are destroyed first, before the path their callback reads.
class ContactsBindingsTest : public ::testing::Test {
 protected:
  ContactsBindingsTest() {
    // The callback reads dir_ at call time, which is why MakeMailing can set it after the
    // operations have been registered.
    RegisterContactsBindings(b_, [this] { return dir_; });
  }
  // Here args is the whole argument list, so a request object has to be wrapped in an array by the
  // caller.
  base::Result<json> Call(std::string_view op, json args = json::array()) {
    return b_.Call(base::Context::Background(), op, args);
  }
  // Writes the registry's own data: one governor of the Тверская область, whose role comes out of
  // the merge as "глава". The later tests count on that contact being there and on its not being a
  // custom one.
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
  // The contact itself is valid, so the refusal can come from nothing but the missing folder.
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
  // A blank role, a region made of spaces and a role outside the known set. The second shows that
  // the region is trimmed before it is tested for emptiness; the third that the role is matched
  // against fixed names, "Глава" with a capital being unknown while "глава" is accepted below.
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
  // None of the refused contacts may have created the user's file, since checking comes before
  // writing.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "custom.json"));
  EXPECT_FALSE(Call("ContactsUpsert", json::array({"not an object"})).has_value());

  auto merged = Call("ContactsUpsert",
                     json::array({{{"region", " Тверская область "},
                                   {"role", "туризм"},
                                   {"title", "Минтуризм"},
                                   {"verified", true}}}));
  ASSERT_TRUE(merged.has_value()) << merged.error().What();
  // The registry's governor stays at index 0 and the new contact follows at index 1, marked with
  // the source "custom".
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ((*merged)[1]["title"], "Минтуризм");
  EXPECT_EQ((*merged)[1]["source"], "custom");
  EXPECT_EQ((*merged)[1]["verified"], true);
  // The upsert answers the same list a later ContactsList reads back, so the contact was stored
  // and not merely echoed.
  EXPECT_EQ(*Call("ContactsList"), *merged);
}

TEST_F(ContactsBindingsTest, AnEditThatChangesTheRoleChangesTheOneContact) {
  MakeMailing();
  // Two custom contacts share one region and differ by role, so an edit that picked its target by
  // region alone would show up here.
  const json first = {{"region", "Псковская область"}, {"role", "туризм"}, {"title", "Минтуризм"}};
  ASSERT_TRUE(Call("ContactsUpsert", json::array({first})));
  ASSERT_TRUE(Call("ContactsUpsert", json::array({{{"region", "Псковская область"},
                                                   {"role", "глава"},
                                                   {"title", "Губернатор"}}})));
  // The edit names the contact it started from.
  json edited = first;
  edited["role"] = "экономика";
  edited["title"] = "Минэкономики";
  // The old key is туризм and the new one экономика. Without "was" the call would be a plain
  // upsert under the new key, and the contact under туризм would remain beside it.
  edited["was"] = {{"region", "Псковская область"}, {"role", "туризм"}};
  auto list = Call("ContactsUpsert", json::array({edited}));
  ASSERT_TRUE(list) << list.error().What();
  std::vector<std::string> pskov;
  for (const json& c : *list) {
    if (c["region"] == "Псковская область")
      pskov.push_back(c["role"].get<std::string>() + ":" + c["title"].get<std::string>());
  }
  // Two contacts went in and two remain: глава is untouched, and туризм has become экономика with
  // its new title.
  EXPECT_THAT(pskov, ::testing::ElementsAre("глава:Губернатор", "экономика:Минэкономики"));
  EXPECT_THAT(tmp_.Read("mailing/custom.json"), ::testing::Not(::testing::HasSubstr("туризм")));

  struct Refused {
    json was;
    std::string role;
    std::string_view want;
  };
  const Refused refused[] = {
      // Another contact already holds the new key: nothing is overwritten.
      {{{"region", "Псковская область"}, {"role", "экономика"}},
       "глава",
       "Псковская область · глава: такой контакт уже есть — измените его"},
      // A contact of the registry's own files cannot leave them.
      {{{"region", "Тверская область"}, {"role", "глава"}},
       "туризм",
       "Тверская область · глава: контакт из файлов реестра — его регион и роль не меняются; "
       "добавьте новый контакт"},
  };
  // Both refused edits must leave the file byte for byte as it is at this point, after the
  // successful edit.
  const std::string before = tmp_.Read("mailing/custom.json");
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.want);
    // The region is copied from "was", so these edits change the role alone: экономика to глава,
    // which is taken, and глава to туризм for a contact that comes from contacts_1.json.
    json contact = {{"region", c.was["region"]}, {"role", c.role}, {"was", c.was}};
    auto r = Call("ContactsUpsert", json::array({contact}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
  EXPECT_EQ(tmp_.Read("mailing/custom.json"), before);
}

// The reason is the user's (Russian) words; the reader's own text follows
// only as the detail.
TEST_F(ContactsBindingsTest, AnUnreadableCustomFileIsNamedWithItsReason) {
  MakeMailing();
  auto state = Call("ContactsState");
  ASSERT_TRUE(state) << state.error().What();
  // With no custom.json at all there is no problem to report: a missing file is a normal state.
  EXPECT_EQ((*state)["problems"], json::array());
  struct Case {
    std::string text;
    std::string reason;
    std::string detail;
  };
  // The first text stops after a comma with its array still open, so it fails to parse. The second
  // is well-formed JSON but an object where a list is expected, so it gets a different reason.
  const Case cases[] = {
      {R"([{"region":"Псковская область","role":"туризм"},)", "в нём ошибка разметки JSON",
       "parse error"},
      {R"({"region":"Псковская область"})", "его записи не в том виде, какой ждёт реестр",
       "not an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tmp_.Write("mailing/custom.json", c.text);
    state = Call("ContactsState");
    ASSERT_TRUE(state) << state.error().What();
    ASSERT_EQ((*state)["problems"].size(), 1u);
    const json& problem = (*state)["problems"][0];
    EXPECT_EQ(problem["file"], "custom.json");
    EXPECT_EQ(problem.value("reason", ""), c.reason);
    EXPECT_THAT(problem.value("detail", ""), HasSubstr(c.detail));
    // While the file cannot be read, an upsert must fail rather than start a new list, which would
    // wipe out whatever the user has in the broken file.
    EXPECT_FALSE(Call("ContactsUpsert",
                      json::array({{{"region", "Псковская область"}, {"role", "туризм"}}})));
    EXPECT_EQ(tmp_.Read("mailing/custom.json"), c.text);
  }
}

TEST_F(ContactsBindingsTest, PluginsListAnswersTheDiscoveredManifests) {
  tmp_.Write("ws/mailing/plugin.json", R"({"id":"mailing.registry","name":"Реестр","tab":{"position":3}})");
  RegisterPluginsList(b_, [this] {
    // The list of program roots is given as empty, so the one manifest expected below is the one
    // just written under ws.
    return plugins::Discover(tmp_ / "ws", {.workspace_trusted = true, .program_roots = std::vector<std::filesystem::path>{}});
  });
  auto list = Call("PluginsList");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "mailing.registry");
  EXPECT_EQ((*list)[0]["tab"]["position"], 3);
  // The manifest names no engine, and the answer leaves the key out instead of sending null or an
  // empty value.
  EXPECT_FALSE((*list)[0].contains("engine"));
}

// PluginsList must succeed with an empty list, because the page builds its tabs from it. The other
// operations are still registered and refuse with one common message, so a call by name gets a
// readable answer.
TEST(AppWithoutServiceTest, PluginsListIsEmptyAndTheOtherOperationsRefuse) {
  App app("full", "ru");
  Bindings b;
  app.Register(b);
  auto plugins = b.Call(base::Context::Background(), "PluginsList", json::array());
  ASSERT_TRUE(plugins.has_value());
  EXPECT_EQ(*plugins, json::array());
  for (std::string_view op :
       {"RegistryList", "RegistryUpsert", "RegistryUpdate", "BacklogList", "BacklogUpsert",
        "BacklogUpdate", "ContactsList", "ContactsUpsert", "ContactsState", "ReportIssue",
        "DiagPush", "DiagConfigStatus", "DiagConfigExport", "DiagConfigImport", "DiagProbe",
        "StorageState"}) {
    SCOPED_TRACE(op);
    auto r = b.Call(base::Context::Background(), op, json::array());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "агент не собран");
  }
  app.Close();
}

}  // namespace
}  // namespace quorel::desktop
