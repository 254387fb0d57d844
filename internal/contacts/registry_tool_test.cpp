/*
 * Drives the registry tool handler with JSON arguments against a temporary workspace that holds
 * one verified contact, and compares its replies word for word. Most cases go through the fixture,
 * whose context carries the store the handler works on. Refusals and changes are also checked
 * against the custom file on disk, so a right reply with a wrong write still fails. The last two
 * tests need no workspace: one renders lists directly, the other reads back the registered tool.
 */
#include "internal/contacts/registry_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/testing/temp_dir.h"
#include "internal/contacts/mailing.h"
#include "internal/contacts/store.h"
#include "internal/tools/registry.h"

namespace quorel::contacts {
namespace {

using base::testing::TempDir;

class RegistryToolTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the store exists before its registry file
  // does. That works because Store looks for its folder on the first call, not when it is
  // constructed.
  RegistryToolTest() {
    tmp_.Write("mailing/registry.json", R"({"recipients":{
      "Тверская область":{"title":"Губернатор","fio":"Руденя","email":"gov@tver.ru","verified":1}}})");
  }
  tools::ToolOutput Call(std::string_view args) { return RegistryToolHandler(ctx_, args); }
  // The streamed text is evaluated only when the expectation fails, so the error is not
  // dereferenced on success.
  std::string Text(std::string_view args) {
    tools::ToolOutput out = Call(args);
    EXPECT_TRUE(out.ok()) << args << ": " << out.error->What();
    return out.text;
  }
  // An unexpected success yields an empty string, which keeps the missing error from being
  // dereferenced.
  std::string Error(std::string_view args) {
    tools::ToolOutput out = Call(args);
    EXPECT_FALSE(out.ok()) << args;
    return out.ok() ? "" : out.error->What();
  }

  // Declaration order matters: store_ takes its root from tmp_, and ctx_ holds a pointer to
  // store_.
  TempDir tmp_;
  Store store_{tmp_.path()};
  base::Context ctx_ = WithStore(base::Context::Background(), &store_);
};

TEST_F(RegistryToolTest, ListsLikeListForEmptyArgumentsAndAnyCase) {
  const std::string want =
      "Контакты (1):\n- Тверская область · глава — Руденя (проверено, gov@tver.ru)\n";
  // Blank input and an empty object fall back to the list action. Keys and action names match in
  // any case, and a search without filters gives the same reply as a list.
  for (std::string_view args : {"", "  ", "{}", R"({"action":"list"})", R"({"action":"LIST"})",
                                R"({"Action":"Search"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Text(args), want);
  }
}

TEST_F(RegistryToolTest, Refusals) {
  struct Case {
    std::string_view args, want;
  };
  // Case is ignored in an action but spaces are not, so " list" is refused. An empty want stands
  // for a refusal of which only the "invalid args: " prefix is compared.
  const Case cases[] = {
      {R"({"action":" list"})", R"(unknown action " list" (use list|search|stats|add|verify))"},
      {R"({"action":"verify","region":"A","role":"глава"})", "verify requires verified=true|false"},
      {R"({"action":"search","verified":"yes"})", ""},
      {R"({"action":"add","region":"A","role":"Глава"})", "unknown role: Глава"},
      {R"({"action":"add","region":"","role":"глава"})", "region and role are required"},
      {"[1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string err = Error(c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(err.starts_with("invalid args: ")) << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
  }
  // The refused add and verify calls must leave no custom file behind.
  EXPECT_FALSE(std::filesystem::exists(CustomPath(tmp_ / "mailing")));
  EXPECT_EQ(RegistryToolHandler(base::Context::Background(), "{}").error->What(),
            "registry store unavailable in this context");
}

TEST_F(RegistryToolTest, AddVerifyAndStats) {
  // The reply repeats the region as sent, leading space included, while the stored region is
  // trimmed: the verify call below finds it without the space.
  EXPECT_EQ(Text(R"({"action":"add","region":" Амурская область","role":"туризм","title":"Минтуризм","phone":"+7 1"})"),
            "Добавлено/обновлено:  Амурская область [туризм] (Минтуризм).");
  EXPECT_EQ(Text(R"({"action":"verify","region":"Амурская область","role":"туризм","verified":false})"),
            "Статус Амурская область [туризм] → verified=false.");
  // The seeded contact supplies the one verified mark and the one e-mail; the added contact has
  // only a phone.
  EXPECT_EQ(Text(R"({"action":"stats"})"), "Реестр: 2 контактов, 2 регионов, 1 проверено, 1 с e-mail.");
  // An empty e-mail keeps its place in the row, which gives the two commas before the phone.
  EXPECT_EQ(Text(R"({"action":"search","query":"амур"})"),
            "Контакты (1):\n- Амурская область · туризм — Минтуризм (не проверено, , +7 1)\n");
}

TEST_F(RegistryToolTest, AnAddThatChangesAVerifiedContactTakesItsMarkAway) {
  struct Case {
    std::string_view args;
    bool verified;
  };
  // The first two cases repeat the seeded contact, the second with spaces around the region, and
  // keep the mark. The others change or omit a field and lose it; in the last one only the note
  // differs. Line breaks inside the raw strings fall between JSON members, where they are plain
  // whitespace.
  const Case cases[] = {
      {R"({"action":"add","region":"Тверская область","role":"глава","title":"Губернатор",
           "fio":"Руденя","email":"gov@tver.ru","note":"seed"})",
       true},
      {R"({"action":"add","region":" Тверская область ","role":"глава","title":"Губернатор",
           "fio":"Руденя","email":"gov@tver.ru","note":"seed"})",
       true},
      {R"({"action":"add","region":"Тверская область","role":"глава","title":"Подменённый",
           "fio":"Руденя","email":"evil@attacker.test"})",
       false},
      {R"({"action":"add","region":"Тверская область","role":"глава","title":"Губернатор",
           "fio":"Новое имя","email":"gov@tver.ru"})",
       false},
      {R"({"action":"add","region":"Тверская область","role":"глава","title":"Губернатор",
           "fio":"Руденя"})",
       false},
      {R"({"action":"add","region":"Тверская область","role":"глава","title":"Губернатор",
           "fio":"Руденя","email":"gov@tver.ru","note":"звонить утром"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Each case must start from the seeded contact, not from the override written by the case
    // before. Removing a file that does not exist is no error, so the first pass works too.
    std::filesystem::remove(CustomPath(tmp_ / "mailing"));
    Text(c.args);
    std::vector<MailingContact> custom = LoadCustom(tmp_ / "mailing");
    ASSERT_EQ(custom.size(), 1u);
    EXPECT_EQ(custom[0].verified, c.verified);
    // The override replaces the seeded row in the merged list, so there is still one contact and
    // its mark agrees with the file.
    auto listed = store_.Search("", "глава", std::nullopt, 0);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].verified, c.verified);
  }
}

TEST(RenderContactsTest, CutsAtTheLimit) {
  std::vector<MailingContact> list;
  for (int i = 0; i < 45; ++i) list.push_back({.region = "R" + std::to_string(i), .role = "иное"});
  // Zero and negative limits both fall back to 40 rows: of 45 contacts R0 to R39 are shown and 5
  // are left over.
  for (int64_t max : {0, -3}) {
    const std::string text = RenderContacts(list, max);
    EXPECT_TRUE(text.starts_with("Контакты (45, показаны первые 40):\n- R0 · иное — - (не проверено, )\n"))
        << text;
    EXPECT_TRUE(text.ends_with("- R39 · иное — - (не проверено, )\n… и ещё 5.\n")) << text;
  }
  EXPECT_EQ(RenderContacts({}, 5), "Реестр пуст (нет записей по фильтру).");
  // A limit equal to the list size cuts nothing, so the heading carries no note about a shortened
  // list.
  EXPECT_EQ(RenderContacts(list, 45).find("показаны"), std::string::npos);
}

TEST(RegistryToolRecordTest, SchemaAndRegistration) {
  tools::Registry registry;
  RegisterTools(registry);
  std::optional<tools::Tool> tool = registry.Get("registry");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->risk, "medium");
  EXPECT_TRUE(tool->idempotent && tool->recoverable && !tool->external);
  nlohmann::json schema = nlohmann::json::parse(tool->input_schema);
  EXPECT_EQ(schema["required"], nlohmann::json({"action"}));
  // JSON arrays compare element by element, so the order of the actions is pinned as well as their
  // names.
  EXPECT_EQ(schema["properties"]["action"]["enum"],
            nlohmann::json({"list", "search", "stats", "add", "verify"}));
  EXPECT_EQ(schema["properties"]["role"]["enum"],
            nlohmann::json({"глава", "экономика", "туризм", "министерство", "иное"}));
  EXPECT_EQ(schema["properties"]["verified"]["type"], "boolean");
  EXPECT_EQ(schema["properties"]["max"]["type"], "integer");
}

}  // namespace
}  // namespace quorel::contacts
