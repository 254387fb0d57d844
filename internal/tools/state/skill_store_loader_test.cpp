/*
 * Checks that the skill tool, given a SkillStoreLoader through the context, returns skill bodies
 * from the workspace folders.
 */
#include "internal/tools/state/skill_store_loader.h"

#include <gtest/gtest.h>

#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

TEST(SkillStoreLoaderTest, TheSkillToolLoadsFromTheWorkspaceFolders) {
  testing::TestWorkspace ws;
  ws.Write(".quorel/skills/deploy/SKILL.md", "---\nname: Deploy\n---\nShip carefully.\n");
  ws.Write(".quorel/skills/blank/SKILL.md", "\n");
  skills::Store store(ws.root());
  // Borrows the store, so the store is declared first and destroyed last.
  SkillStoreLoader loader(store);
  const base::Context ctx = WithSkillLoader(base::Context::Background(), &loader);
  const ToolHandler handler = SkillTool().handler;

  EXPECT_EQ(handler(ctx, R"({"name":"deploy"})").text, "Ship carefully.\n");
  // Failures are read from the reply text too, where they carry the "skill: " prefix.
  EXPECT_EQ(handler(ctx, R"({"name":"blank"})").text, "skill: skill \"blank\" has an empty body");
  EXPECT_EQ(handler(ctx, R"({"name":"nope"})").text,
            "skill: no skill named \"nope\" (available: Deploy, blank)");
}

}  // namespace
}  // namespace quorel::tools
