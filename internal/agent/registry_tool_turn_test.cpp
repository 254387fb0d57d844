// The contacts registry's tool through the real agent: the scripted model
// calls it, the agent hands the tool the workspace's store, and the result
// goes back to the model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/testing/agent_fixture.h"
#include "internal/base/file.h"
#include "internal/contacts/mailing.h"
#include "internal/contacts/registry_tool.h"
#include "internal/contacts/store.h"

namespace quorel::agent {
namespace {

using ::testing::HasSubstr;
using testing::TextScript;
using testing::ToolScript;

// Puts a small contacts registry on disk before the agent is built. The order in SetUp matters:
// the files come first, then the store over that workspace, then cfg_.contacts, which has to be
// set before Build, and last the tools, which are registered on the built agent. The config gets a
// plain pointer, while store_contacts_ keeps ownership. A failed write ends SetUp early, and the
// test body is then not run.
class RegistryToolTurnTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    std::filesystem::create_directories(workspace_ / "mailing/data");
    ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "mailing/registry.json", "{}"));
    ASSERT_TRUE(base::WriteFileAtomic(
        workspace_ / "mailing/data/contacts_1.json",
        R"([{"region":"Тверская область","governor":{"title":"Губернатор","fio":"Руденя","email":"gov@tver.ru"}}])"));
    store_contacts_ = std::make_unique<contacts::Store>(workspace_);
    cfg_.contacts = store_contacts_.get();
    Build();
    contacts::RegisterTools(agent_->Tools());
  }
  std::unique_ptr<contacts::Store> store_contacts_;
};

TEST_F(RegistryToolTurnTest, ModelSearchesAndAddsThroughTheAgent) {
  // One scripted reply per model call: a search, an add, then the closing text that ends the turn.
  // The query is lower case while the stored region starts with a capital, so the search has to
  // ignore case in Cyrillic too.
  provider_->Push(ToolScript("c1", "registry", R"({"action":"search","query":"тверская"})"));
  provider_->Push(ToolScript(
      "c2", "registry",
      R"({"action":"add","region":"Тверская область","role":"туризм","title":"Минтуризм"})"));
  provider_->Push(TextScript("готово"));
  std::vector<StreamResult> r = Turn("s1", "найди Тверскую область и добавь министерство туризма");
  EXPECT_TRUE(r.back().done);
  EXPECT_EQ(testing::Text(r), "готово");

  session::Session s = Stored("s1");
  std::vector<std::string> tool_texts;
  for (const auto& m : s.messages) {
    if (m.role == "tool") tool_texts.push_back(m.content);
  }
  // A fatal check, because the lines below index both entries.
  ASSERT_EQ(tool_texts.size(), 2u);
  EXPECT_THAT(tool_texts[0],
              HasSubstr("- Тверская область · глава — Руденя (не проверено, gov@tver.ru)"));
  EXPECT_THAT(tool_texts[1], HasSubstr("Добавлено/обновлено: Тверская область [туризм] (Минтуризм)."));
  // Reads the added contact back from the workspace, so the test does not rest on the tool's reply
  // alone.
  std::vector<contacts::MailingContact> custom = contacts::LoadCustom(workspace_ / "mailing");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].title, "Минтуризм");
}

}  // namespace
}  // namespace quorel::agent
