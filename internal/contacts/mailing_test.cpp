/*
 * Runs the mailing folder functions against real files in a temporary folder: merging the
 * registry, wave and custom files, writing custom.json and finding the folder itself. A
 * MailingTest case writes its source files through the fixture's helpers, calls Merge,
 * UpsertCustom or SetVerified, then checks the returned list or the bytes on disk. The JSON is
 * given as literal text, so the tests pin the accepted file format as well as the results. The
 * FindDirFrom cases build their own folder trees without the fixture.
 */
#include "internal/contacts/mailing.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::contacts {
namespace {

using base::testing::TempDir;

// GoogleTest builds a new fixture object for each TEST_F, so no files are shared between cases,
// and custom.json is absent until a test creates it.
class MailingTest : public ::testing::Test {
 protected:
  // An empty object is a valid registry that adds no contacts, so list sizes in the tests count
  // only what the test itself wrote.
  MailingTest() { tmp_.Write("mailing/registry.json", "{}"); }

  std::filesystem::path Dir() const { return tmp_ / "mailing"; }
  void Base(std::string_view json) const { tmp_.Write("mailing/registry.json", json); }
  // `name` is taken as given, without a check against the wave pattern, so tests can also place
  // files here that the merge has to ignore.
  void Wave(std::string_view name, std::string_view json) const {
    tmp_.Write(std::string("mailing/data/") + std::string(name), json);
  }
  void Custom(std::string_view json) const { tmp_.Write("mailing/custom.json", json); }
  // The result points into `list`, so the caller's vector must outlive it and stay unchanged;
  // passing a temporary would leave it dangling. Null when no contact has the key.
  const MailingContact* Find(const std::vector<MailingContact>& list, std::string_view region,
                             std::string_view role) const {
    for (const MailingContact& c : list) {
      if (c.region == region && c.role == role) return &c;
    }
    return nullptr;
  }

  TempDir tmp_;
};

// The section picks both the role and the title's order of preference. "recipients" tries title,
// then ministry, so the empty title gives "X"; the other two try ministry first, so "ministries"
// falls back to "Y" while "tourism" keeps "Т" over "Z".
TEST_F(MailingTest, BaseFileTitlesFallBackByMember) {
  Base(R"({"recipients":{"A":{"title":"","ministry":"X","fio":"Иванов","email":"a@a.ru","verified":1}},
           "ministries":{"A":{"ministry":"","title":"Y","verified":0}},
           "tourism":{"A":{"ministry":"Т","title":"Z","verified":2}}})");
  std::vector<MailingContact> list = Merge(Dir());
  ASSERT_EQ(list.size(), 3u);
  // Compares the whole contact, so fields not named here must be empty; source and note come from
  // the merge, not from the JSON.
  EXPECT_EQ(list[0], (MailingContact{.region = "A", .role = "глава", .title = "X",
                                     .fio = "Иванов", .email = "a@a.ru",
                                     .source = "registry.json", .verified = true,
                                     .note = "seed"}));
  EXPECT_EQ(list[1].role, "экономика");
  EXPECT_EQ(list[1].title, "Y");
  EXPECT_FALSE(list[1].verified);
  EXPECT_EQ(list[2].title, "Т");
  EXPECT_FALSE(list[2].verified);  // only 1 means verified
}

// The governor's own role "x" gives way to глава. Among ministries туризм is kept and транспорт
// becomes министерство; among extras an empty role becomes иное and "пресса" stays. The entry with
// an empty region is dropped, which leaves 1 + 2 + 2 = 5 contacts.
TEST_F(MailingTest, WaveContactsTakeRolesByPart) {
  Wave("contacts_1.json", R"([
    {"region":"B","governor":{"role":"x","title":"Губернатор","fio":"Петров","verified":1,"phone":"+7"},
     "ministries":[{"role":"транспорт","title":"Минтранс","fio":"Сидоров","verified":1},
                   {"role":"туризм","title":"Минтуризм","verified":0}],
     "extra":[{"role":"","title":"Дума","verified":1},{"role":"пресса","title":"СМИ"}]},
    {"region":"","governor":{"title":"skipped"}}])");
  std::vector<MailingContact> list = Merge(Dir());
  ASSERT_EQ(list.size(), 5u);
  const MailingContact* head = Find(list, "B", "глава");
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->fio, "Петров");
  EXPECT_EQ(head->phone, "+7");
  EXPECT_TRUE(head->verified);
  EXPECT_EQ(head->source, "web");
  const MailingContact* ministry = Find(list, "B", "министерство");
  ASSERT_NE(ministry, nullptr);
  EXPECT_EQ(ministry->title, "Минтранс");
  EXPECT_EQ(ministry->fio, "");  // a ministry's fio is not taken
  EXPECT_TRUE(ministry->verified);
  ASSERT_NE(Find(list, "B", "туризм"), nullptr);
  const MailingContact* other = Find(list, "B", "иное");
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->verified);  // extra contacts are never verified
  ASSERT_NE(Find(list, "B", "пресса"), nullptr);
}

// Every source here describes the same key, A and глава, so the list stays at one contact and its
// title shows which source won.
TEST_F(MailingTest, LaterSourcesWinAndCustomWinsWhateverItSays) {
  Base(R"({"recipients":{"A":{"title":"base","verified":1}}})");
  Wave("contacts_a.json", R"([{"region":"A","governor":{"title":"wave a"}}])");
  std::vector<MailingContact> list = Merge(Dir());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "wave a");

  Wave("contacts_b.json", R"([{"region":"A","governor":{"title":"wave b"}}])");
  list = Merge(Dir());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "wave b");

  // The entry claims source "web" and is unverified, yet it still wins, and the merged list
  // reports its source as "custom".
  Custom(R"([{"region":"A","role":"глава","title":"mine","source":"web","verified":false}])");
  list = Merge(Dir());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "mine");
  EXPECT_EQ(list[0].source, "custom");
}

// Each ignored entry breaks one condition: the extension, being a regular file, or the "contacts_"
// prefix. The two stray files hold valid contacts, so reading either would add a region to the
// list.
TEST_F(MailingTest, OnlyWaveFilesAreRead) {
  Wave("contacts_x.txt", R"([{"region":"X","governor":{"title":"t"}}])");
  tmp_.Write("mailing/data/contacts_y.json/inner.json", "[]");
  Wave("other.json", R"([{"region":"O","governor":{"title":"t"}}])");
  Wave("contacts_ok.json", R"([{"region":"K","governor":{"title":"t"}}])");
  std::vector<MailingContact> list = Merge(Dir());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].region, "K");
}

TEST_F(MailingTest, FilesOfTheWrongShapeAreSkipped) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  // `verified` has to be a number, so a boolean spoils its whole file. The binary case passes its
  // length explicitly because the text starts with a NUL byte and would otherwise count as empty.
  const Case cases[] = {
      {"contacts_bool.json", R"([{"region":"Z","governor":{"title":"t","verified":true}}])"},
      {"contacts_trunc.json", R"([{"region":"Z","governor":{"title":)"},
      {"contacts_obj.json", R"({"region":"Z"})"},
      {"contacts_num.json", R"([{"region":5}])"},
      {"contacts_bin.json", std::string_view("\x00\xff\xfe", 3)},
  };
  for (const Case& c : cases) Wave(c.name, c.text);
  // By name this file falls between the bad ones, so a failure on either side must not end the
  // merge.
  Wave("contacts_good.json", R"([{"region":"G","governor":{"title":"t"}}])");
  Base(R"({"recipients":{"B":{"title":"t","verified":true}}})");  // true instead of 1
  std::vector<MailingContact> list = Merge(Dir());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].region, "G");
}

// Roles follow a rank, not the alphabet, which would put экономика last. Region is compared first,
// so B/иное ends the list although иное ranks above министерство.
TEST_F(MailingTest, SortsByRegionThenRoleRank) {
  Custom(R"([{"region":"B","role":"иное"},{"region":"A","role":"министерство"},
             {"region":"A","role":"иное"},{"region":"A","role":"туризм"},
             {"region":"A","role":"экономика"},{"region":"A","role":"глава"}])");
  std::vector<std::string> got;
  for (const MailingContact& c : Merge(Dir())) got.push_back(c.region + "/" + c.role);
  EXPECT_EQ(got, (std::vector<std::string>{"A/глава", "A/экономика", "A/туризм", "A/иное",
                                           "A/министерство", "B/иное"}));
}

// One call pads the region and the other the role; unless both are trimmed before the keys are
// compared, the list would hold two contacts.
TEST_F(MailingTest, UpsertTrimsAndReplacesTheSameKey) {
  ASSERT_TRUE(UpsertCustom(Dir(), {.region = "  Тверская область ", .role = "глава",
                                   .title = "old"}));
  auto list = UpsertCustom(Dir(), {.region = "Тверская область", .role = " глава",
                                   .title = "new <b> & co"});
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].region, "Тверская область");
  EXPECT_EQ((*list)[0].title, "new <b> & co");
  const std::string text = tmp_.Read("mailing/custom.json");
  EXPECT_NE(text.find("new <b> & co"), std::string::npos) << text;  // no HTML escaping
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"region\": \"Тверская область\""));
  EXPECT_TRUE(text.ends_with("]\n"));
  // Reading the file back must give exactly the list that the upsert returned.
  EXPECT_EQ(LoadCustom(Dir()), *list);
}

TEST_F(MailingTest, UpsertRefusals) {
  struct Case {
    MailingContact contact;
    std::string_view want;
  };
  // A region of blanks counts as missing once trimmed, and role names are case-sensitive, so
  // "Глава" is not глава.
  const Case cases[] = {
      {{.region = " ", .role = "глава"}, "region and role are required"},
      {{.region = "A", .role = ""}, "region and role are required"},
      {{.region = "A", .role = "Глава"}, "unknown role: Глава"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = UpsertCustom(Dir(), c.contact);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
  }
  // The contact is valid here, so the error can only come from the empty folder path.
  auto r = UpsertCustom("", {.region = "A", .role = "глава"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "mailing dir not found");
  // Refusals come before any write, so not even an empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(CustomPath(Dir())));
}

// The samples are a truncated list, an object in place of a list, and a flag of the wrong type.
// Writing over such a file would destroy contacts the user may still be able to repair.
TEST_F(MailingTest, UpsertLeavesAnUndecodableCustomFileAlone) {
  for (std::string_view bad : {R"([{"region":"A","role":"глава"},)", R"({"not":"a list"})",
                               R"([{"region":"A","verified":"yes"}])"}) {
    SCOPED_TRACE(bad);
    Custom(bad);
    auto r = UpsertCustom(Dir(), {.region = "B", .role = "глава"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find("custom.json"), std::string::npos);
    EXPECT_EQ(tmp_.Read("mailing/custom.json"), bad);
    // LoadCustom gives an empty list for a broken file just as for an absent one, so an upsert
    // cannot rely on it to decide whether writing is allowed.
    EXPECT_TRUE(LoadCustom(Dir()).empty());
  }
}

// The custom entry replaces the wave contact as a whole in later merges, so writing only the key
// and flag would lose the title, name and email.
TEST_F(MailingTest, SetVerifiedWritesTheWholeWaveContact) {
  Wave("contacts_1.json",
       R"([{"region":"A","governor":{"title":"Губернатор","fio":"Петров","email":"g@a.ru"}}])");
  ASSERT_TRUE(SetVerified(Dir(), "A", "глава", true));
  std::vector<MailingContact> custom = LoadCustom(Dir());
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0], (MailingContact{.region = "A", .role = "глава", .title = "Губернатор",
                                       .fio = "Петров", .email = "g@a.ru", .source = "web",
                                       .verified = true}));
  // A key nowhere in the registry gets a bare contact.
  ASSERT_TRUE(SetVerified(Dir(), "C", "туризм", false));
  custom = LoadCustom(Dir());
  ASSERT_EQ(custom.size(), 2u);
  EXPECT_EQ(custom[1], (MailingContact{.region = "C", .role = "туризм"}));
}

// An upsert reads the list, changes it and writes it all back. Without serialising, two threads
// could start from the same list and the later write would drop the other's contact. The keys R0
// to R7 differ, so all eight must remain.
TEST_F(MailingTest, ConcurrentUpsertsLoseNothing) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i] {
      auto r = UpsertCustom(Dir(), {.region = "R" + std::to_string(i), .role = "глава"});
      EXPECT_TRUE(r) << r.error().What();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(LoadCustom(Dir()).size(), static_cast<size_t>(kThreads));
}

TEST_F(MailingTest, AChangedFileIsReadAgain) {
  Wave("contacts_1.json", R"([{"region":"A","governor":{"title":"one"}}])");
  // This first merge fills the cache of parsed files; without it the second one would have nothing
  // stale to return.
  ASSERT_EQ(Merge(Dir())[0].title, "one");
  // Same size, new content: the inode changes with the atomic write.
  ASSERT_TRUE(base::WriteFileAtomic(Dir() / "data/contacts_1.json",
                                    R"([{"region":"A","governor":{"title":"two"}}])"));
  EXPECT_EQ(Merge(Dir())[0].title, "two");
}

// The text passes 50 MiB, well below the 256 MiB limit. Its many entries use only regions R0 to
// R89 with one role, so duplicates collapse to 90 contacts; a null governor and an empty
// ministries list are accepted.
TEST_F(MailingTest, ALargeWaveFileIsRead) {
  std::string text = "[";
  for (int i = 0; text.size() < (50u << 20); ++i) {
    if (i > 0) text += ",";
    text += R"({"region":"R)" + std::to_string(i % 90) +
            R"(","governor":null,"ministries":[],"extra":[{"role":"иное","title":")" +
            std::string(400, 'x') + R"("}]})";
  }
  text += "]";
  Wave("contacts_big.json", text);
  std::vector<MailingContact> list = Merge(Dir());
  EXPECT_EQ(list.size(), 90u);
}

// The start folder itself is checked before its parents, so both ws and ws/a/b lead to ws/mailing.
TEST(FindDirFromTest, WalksUpToTheNearestMailingFolder) {
  TempDir tmp;
  tmp.Write("ws/mailing/registry.json", "{}");
  std::filesystem::create_directories(tmp / "ws/a/b");
  EXPECT_EQ(FindDirFrom(tmp / "ws/a/b"), tmp / "ws/mailing");
  EXPECT_EQ(FindDirFrom(tmp / "ws"), tmp / "ws/mailing");
  // registry.json as a folder counts as well.
  std::filesystem::create_directories(tmp / "other/mailing/registry.json");
  EXPECT_EQ(FindDirFrom(tmp / "other"), tmp / "other/mailing");
  EXPECT_EQ(FindDirFrom(""), "");
  EXPECT_EQ(FindDirFrom("."), "");
}

TEST(FindDirFromTest, StopsAtTheHomeFolder) {
  TempDir tmp;
  tmp.Write("mailing/registry.json", "{}");  // above the home folder
  std::filesystem::create_directories(tmp / "home/ws");
  base::testing::ScopedEnvVar home("HOME", (tmp / "home").string());
  EXPECT_EQ(FindDirFrom(tmp / "home/ws"), "");
  // This start lies outside the home folder, so the walk is free to reach the top of the tree. The
  // folder is never created, so a missing start must not end the search.
  EXPECT_EQ(FindDirFrom(tmp / "elsewhere"), tmp / "mailing");
}

}  // namespace
}  // namespace quorel::contacts
