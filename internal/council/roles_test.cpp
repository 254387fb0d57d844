/*
 * Pins the council's fixed tables: the common form of the persona prompts and the line-up of each
 * preset. The two tables refer to each other by role id, so the second test also checks that the
 * ids in the presets exist. Adding a role or seating one in a preset means updating the
 * expectations here.
 */
#include "internal/council/roles.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::council {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RolesTest, EighteenPersonasShareOnePromptForm) {
  ASSERT_EQ(Roles().size(), 18u);
  for (const auto& [id, role] : Roles()) {
    SCOPED_TRACE(id);
    // The id is held twice, as the map key and inside the role, and the two must agree.
    EXPECT_EQ(role.id, id);
    EXPECT_FALSE(role.name.empty());
    EXPECT_THAT(role.prompt, StartsWith("Ты — "));
    EXPECT_THAT(role.prompt, HasSubstr("Формат: не более 4 предложений."));
    // Every persona but the sage asks four lens questions.
    if (id != "sage") {
      EXPECT_THAT(role.prompt, HasSubstr("\n\nТвоя линза:\n- "));
    }
  }
  // The sage has numbered steps in place of the lens list, and they must reach the fifth.
  EXPECT_THAT(Roles().at("sage").prompt, HasSubstr("\n5. "));
  // The names of the physicist and the sage are also quoted in the synthesis request in
  // runner.cpp, so a renaming has to be made there too.
  EXPECT_EQ(Roles().at("physicist").name, "Физик-оптик");
  EXPECT_EQ(Roles().at("sage").name, "Духовный наставник");
  EXPECT_EQ(Roles().at("skeptic").name, "Критик/Скептик");
}

TEST(RolesTest, PresetsNameTheirExpertsInOrder) {
  EXPECT_THAT(PresetNames(), ElementsAre("architecture", "brainstorm", "decision", "evaluation",
                                         "research", "security"));
  // ElementsAre compares the order as well, which matters because Run hands it on as the order of
  // the verdict's sections.
  EXPECT_THAT(Presets().at("brainstorm"),
              ElementsAre("physicist", "philosopher", "biologist", "sage", "skeptic", "chef"));
  EXPECT_THAT(Presets().at("research"),
              ElementsAre("physicist", "sage", "skeptic", "mathematician"));
  EXPECT_THAT(Presets().at("architecture"),
              ElementsAre("architect", "engineer", "mathematician", "skeptic", "pragmatist"));
  EXPECT_THAT(Presets().at("evaluation"),
              ElementsAre("skeptic", "pragmatist", "optimist", "engineer", "pessimist"));
  EXPECT_THAT(Presets().at("security"),
              ElementsAre("devils_advocate", "skeptic", "engineer", "stoker"));
  EXPECT_THAT(Presets().at("decision"),
              ElementsAre("devils_advocate", "optimist", "pessimist", "pragmatist", "sage"));

  std::set<std::string> seated;
  for (const auto& [name, ids] : Presets()) {
    for (const std::string& id : ids) {
      EXPECT_TRUE(Roles().contains(id)) << id;
      seated.insert(id);
    }
  }
  // The presets seat 14 different roles out of 18, which leaves these four. The set is sorted, so
  // they can be listed alphabetically.
  std::set<std::string> unseated;
  for (const auto& [id, role] : Roles()) {
    if (!seated.contains(id)) unseated.insert(id);
  }
  EXPECT_THAT(unseated, ElementsAre("chemist", "child", "musician", "optician"));
}

}  // namespace
}  // namespace quorel::council
