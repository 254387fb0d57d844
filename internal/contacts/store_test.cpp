/*
 * Checks the store against real files in a temporary tree, from folder lookup through filtering
 * and counting to writes that show up in the merged list. The shared fixture seeds three contacts
 * in two regions; tests that need an empty registry or none at all make a folder of their own.
 * Results are compared in list order, so the tests also pin how the merged list is sorted.
 */
#include "internal/contacts/store.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/contacts/mailing.h"

namespace quorel::contacts {
namespace {

using base::testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // An entry under recipients becomes a contact with the role "глава", and this ministry entry
    // becomes one with the role "экономика". One region can therefore appear twice.
    tmp_.Write("ws/mailing/registry.json", R"({"recipients":{
      "Тверская область":{"title":"Губернатор","fio":"Руденя Игорь","email":"gov@tver.ru","verified":1},
      "Амурская область":{"title":"Губернатор","fio":"Орлов"}},
      "ministries":{"Тверская область":{"ministry":"Минэкономразвития","email":"econ@tver.ru"}}})");
    std::filesystem::create_directories(tmp_ / "ws/project");
  }
  // Reduces contacts to "region/role" strings, so that one comparison covers both which contacts
  // came back and their order.
  std::vector<std::string> Keys(const std::vector<MailingContact>& list) {
    std::vector<std::string> out;
    for (const MailingContact& c : list) out.push_back(c.region + "/" + c.role);
    return out;
  }
  TempDir tmp_;
};

TEST_F(StoreTest, SearchFiltersByQueryRoleAndFlag) {
  // The root lies beside the mailing folder, not above it, so the lookup has to climb from
  // ws/project to ws.
  Store store(tmp_ / "ws/project");
  EXPECT_EQ(store.Dir(), tmp_ / "ws/mailing");
  struct Case {
    std::string_view query, role;
    std::optional<bool> verified;
    int64_t max;
    std::vector<std::string> want;
  };
  // The wanted order is by region, although the file names the regions the other way round. The
  // cases cover trimming, case folding, a match in the e-mail, two filters combined, and a limit
  // of 2 that drops the third contact.
  const std::vector<Case> cases = {
      {"", "", std::nullopt, 0,
       {"Амурская область/глава", "Тверская область/глава", "Тверская область/экономика"}},
      {"  ТВЕРСКАЯ ", "", std::nullopt, 0, {"Тверская область/глава", "Тверская область/экономика"}},
      {"руденя", "", std::nullopt, 0, {"Тверская область/глава"}},
      {"ECON@", "", std::nullopt, 0, {"Тверская область/экономика"}},
      {"", "глава", false, 0, {"Амурская область/глава"}},
      {"", "", true, 0, {"Тверская область/глава"}},
      {"", "", std::nullopt, 2, {"Амурская область/глава", "Тверская область/глава"}},
      {"нет такого", "", std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + "|" + std::string(c.role));
    auto got = store.Search(c.query, c.role, c.verified, c.max);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(Keys(*got), c.want);
  }
}

TEST_F(StoreTest, StatisticsCountContacts) {
  Store store(tmp_ / "ws");
  auto s = store.Statistics();
  ASSERT_TRUE(s);
  base::JsonWriter w;
  WriteJson(w, *s);
  // Three contacts share two regions, and one of them has no e-mail, hence 2 for withEmail.
  EXPECT_EQ(w.Take(), R"({"total":3,"regions":2,"verified":1,"withEmail":2})");

  TempDir empty;
  // A registry with no entries is a valid one: it gives zero counts, unlike a missing folder,
  // which gives an error.
  empty.Write("mailing/registry.json", "{}");
  Store none(empty.path());
  auto zero = none.Statistics();
  ASSERT_TRUE(zero);
  // The counts start at zero and only grow, so a zero sum means that each is zero.
  EXPECT_EQ(zero->total + zero->regions + zero->verified + zero->with_email, 0);
}

TEST_F(StoreTest, WithoutAFolderEveryCallFails) {
  TempDir nothing;
  Store store(nothing.path());
  EXPECT_EQ(store.Dir(), "");
  EXPECT_EQ(store.List().error().What(), "mailing registry not found");
  EXPECT_EQ(store.Upsert({.region = "A", .role = "глава"}).error().What(),
            "mailing registry not found");
  EXPECT_EQ(store.SetVerified("A", "глава", true).error().What(), "mailing registry not found");
  // The folder is looked up once per store.
  nothing.Write("mailing/registry.json", "{}");
  EXPECT_EQ(store.Dir(), "");
  // The lookup result belongs to the object, so a new store on the same root sees the folder that
  // the old one still misses.
  EXPECT_EQ(Store(nothing.path()).Dir(), nothing / "mailing");
}

TEST_F(StoreTest, UpsertAndVerifyReachTheMergedList) {
  Store store(tmp_ / "ws");
  ASSERT_TRUE(store.Upsert({.region = "Амурская область", .role = "туризм", .title = "Минтуризм"}));
  ASSERT_TRUE(store.SetVerified("Амурская область", "глава", true));
  auto list = store.List();
  ASSERT_TRUE(list);
  // The seeded three plus the added one make four. Verifying a seeded contact puts a custom entry
  // in its place rather than adding a fifth.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_TRUE((*list)[0].verified);
  EXPECT_EQ((*list)[0].source, "custom");
  EXPECT_EQ((*list)[1].title, "Минтуризм");
}

TEST_F(StoreTest, ContextCarriesTheStore) {
  Store store(tmp_ / "ws");
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(StoreFromContext(ctx), nullptr);
  EXPECT_EQ(StoreFromContext(WithStore(ctx, &store)), &store);
}

}  // namespace
}  // namespace quorel::contacts
