/*
 * Checks decoding, error messages, the page form and file loading of manifests. Most cases feed
 * literal JSON to ParseManifest and compare fields or the error text; the page form is compared as
 * dumped text, which fixes key order as well as content. One test reads a manifest from the source
 * tree through QUOREL_PLUGINS_SOURCE_DIR, so the build must define that macro.
 */
#include "internal/plugins/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"

namespace quorel::plugins {
namespace {

using ::testing::HasSubstr;

// "extra" inside tab and the nested "future" at the top are the unknown keys, which shows that
// they are ignored at both levels. The negative position shows that the sign survives.
TEST(ManifestTest, DecodesEveryKeyAndIgnoresUnknownOnes) {
  auto m = ParseManifest(R"({
    "id": "mailing.registry", "name": "Реестр", "version": "1.2", "description": "d",
    "author": "a", "homepage": "https://x.test", "tools": ["registry"], "api": ["/api/contacts"],
    "tab": {"label": "plugin.registry.tab", "position": -3, "icon": "book", "extra": 1},
    "sidebar": {"label": "s", "icon": "i", "section": "plugins"},
    "view": {"id": "v", "entry": "/plugins/r.js", "css": "/plugins/r.css", "mount": "Registry"},
    "engine": {"kind": "python", "protocol": 2, "path": "engine/main.py"},
    "future": {"nested": [1, 2, 3]}
  })");
  ASSERT_TRUE(m.has_value()) << m.error().What();
  EXPECT_EQ(m->id, "mailing.registry");
  EXPECT_EQ(m->name, "Реестр");
  EXPECT_EQ(m->homepage, "https://x.test");
  EXPECT_EQ(m->tools, std::vector<std::string>{"registry"});
  EXPECT_EQ(m->tab.position, -3);
  EXPECT_EQ(m->sidebar.section, "plugins");
  EXPECT_EQ(m->view.mount, "Registry");
  ASSERT_TRUE(m->engine.has_value());
  EXPECT_EQ(m->engine->protocol, 2);
  EXPECT_TRUE(m->HasEngine());
}

// Covers folding for a top-level key, a section and a key within a section. A null name keeps its
// default "", and a null engine leaves the optional unset.
TEST(ManifestTest, KeysMatchInAnyCaseAndNullIsAbsent) {
  auto m = ParseManifest(R"({"ID": "x", "Name": null, "TAB": {"Position": 7}, "engine": null})");
  ASSERT_TRUE(m.has_value()) << m.error().What();
  EXPECT_EQ(m->id, "x");
  EXPECT_EQ(m->name, "");
  EXPECT_EQ(m->tab.position, 7);
  EXPECT_FALSE(m->engine.has_value());
  EXPECT_FALSE(m->HasEngine());
  // The exact key wins over one that differs in case.
  EXPECT_EQ(ParseManifest(R"({"Id": "b", "id": "a"})")->id, "a");
}

TEST(ManifestTest, BadManifestsFailWithAClearMessage) {
  struct Case {
    std::string_view data;
    std::string_view want;
  };
  // For the first two inputs only the prefix is compared, since the rest of the message is the
  // JSON library's own wording. The others pin the whole text, including the dotted path of a
  // nested key.
  const Case cases[] = {
      {"", "plugin.json: "},
      {"{not json", "plugin.json: "},
      {"[1,2]", "plugin.json: the manifest must be a JSON object"},
      {R"({"name": "no id"})", "plugin.json: id is required"},
      {R"({"id": ""})", "plugin.json: id is required"},
      {R"({"id": 5})", "plugin.json: id must be a string"},
      {R"({"id": "x", "tools": "team_chat"})", "plugin.json: tools must be a list of strings"},
      {R"({"id": "x", "api": [1]})", "plugin.json: api must be a list of strings"},
      {R"({"id": "x", "tab": []})", "plugin.json: tab must be an object"},
      {R"({"id": "x", "tab": {"position": 2.5}})", "plugin.json: tab.position must be an integer"},
      {R"({"id": "x", "tab": {"position": "2"}})", "plugin.json: tab.position must be an integer"},
      {R"({"id": "x", "tab": {"position": 18446744073709551615}})",
       "plugin.json: tab.position must be an integer in range"},
      {R"({"id": "x", "engine": {"kind": true}})", "plugin.json: engine.kind must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto m = ParseManifest(c.data);
    ASSERT_FALSE(m.has_value());
    EXPECT_THAT(m.error().What(), HasSubstr(c.want));
  }
  // The code is checked apart from the text, as callers can tell a missing id by kInvalidArgument
  // without reading the message.
  EXPECT_TRUE(ParseManifest(R"({"id": ""})").error().Is(base::kInvalidArgument));
}

TEST(ManifestTest, PageFormLeavesOutEmptyOptionalKeys) {
  // author, homepage and engine stay unset here, so the dump must lack those three keys while
  // empty sections and lists are still written.
  Manifest m{.id = "x", .name = "X", .tab = {.label = "t", .position = 1, .icon = "i"}};
  EXPECT_EQ(ToJson(m).dump(),
            R"({"id":"x","name":"X","version":"","description":"","tools":[],"api":[],)"
            R"("tab":{"label":"t","position":1,"icon":"i"},)"
            R"("sidebar":{"label":"","icon":"","section":""},)"
            R"("view":{"id":"","entry":"","css":"","mount":""}})");
  m.author = "a";
  m.homepage = "h";
  // With no path set, the engine's "path" key must be missing from the dump, though the empty kind
  // stays.
  m.engine = EngineSpec{.kind = "", .protocol = 1};
  const auto j = ToJson(m);
  EXPECT_EQ(j["author"], "a");
  EXPECT_EQ(j["homepage"], "h");
  EXPECT_EQ(j["engine"].dump(), R"({"kind":"","protocol":1})");
  EXPECT_FALSE(m.HasEngine());  // an engine without a kind is none
  EXPECT_EQ(ToJson(std::vector<Manifest>{}).dump(), "[]");
}

TEST(ManifestTest, TheTeamChatManifestShipsAsData) {
  // The limit is 1 << 16, or 65536 bytes, tighter than the 1 << 20 that Load allows.
  auto data = base::ReadFile(
      std::filesystem::path(QUOREL_PLUGINS_SOURCE_DIR) / "manifests/teamchat/plugin.json", 1 << 16);
  ASSERT_TRUE(data.has_value());
  // Pins the exact byte count, so an edit to that manifest that changes its length, even by a
  // space, needs this number changed too.
  EXPECT_EQ(data->size(), 867u);
  auto m = ParseManifest(*data);
  ASSERT_TRUE(m.has_value()) << m.error().What();
  EXPECT_EQ(m->id, "team-chat");
  EXPECT_EQ(m->name, "Чат команды/друзей");
  EXPECT_EQ(m->author, "quorel");
  EXPECT_EQ(m->tools, std::vector<std::string>{"team_chat"});
  EXPECT_EQ(m->api.size(), 6u);
  EXPECT_EQ(m->api.back(), "/api/teamchat/join");
  EXPECT_EQ(m->tab.position, 2);
  EXPECT_EQ(m->sidebar.label, "plugin.teamchat.sidebar");
  EXPECT_EQ(m->view.mount, "TeamChat");
  EXPECT_FALSE(m->engine.has_value());
}

// The code must still be kNotFound after passing through Load, which shows that the read error is
// not rewrapped as a decoding error.
TEST(ManifestTest, LoadReturnsTheReadErrorAsItIs) {
  auto m = Load("/nonexistent/quorel/plugin.json");
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(base::kNotFound));
}

}  // namespace
}  // namespace quorel::plugins
