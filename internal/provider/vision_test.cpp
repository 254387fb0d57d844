/*
 * Covers both ways of telling whether a model takes images: the rule on names, and the answer
 * gathered from providers. The fakes differ only in the interfaces they add to FakeProvider: a
 * plain one has just a model list, ServingProvider can also decline a model, and GroupProvider
 * hands out members to be asked in turn. Group cases use the model "m", which the helper-built
 * members list.
 */
#include "internal/provider/vision.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/provider/testing/fake_provider.h"

namespace quorel::provider {
namespace {

using testing::FakeProvider;

TEST(VisionByModelNameTest, Table) {
  struct Case {
    std::string_view model;
    bool want;
  };
  // The near misses mark the edges of the rule: "claud" is shorter than the prefix, "my-claude"
  // has it in the wrong place, and "deepseek-v4-pro" shares only the start of the one name that is
  // matched whole.
  const Case cases[] = {
      {"claude-sonnet-5", true},
      {"  Claude-Opus", true},
      {"CLAUDE", true},
      {"deepseek-v4-flash", true},
      {" deepseek-v4-flash\n", true},
      {"deepseek-v4-pro", false},
      {"claud", false},
      {"", false},
      {"my-claude", false},
      {"DeepSeek-V4-Flash", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(VisionByModelName(c.model), c.want);
  }
}

// A provider that lists one model with the given vision flag.
std::shared_ptr<FakeProvider> Listing(std::string model, bool vision) {
  auto p = std::make_shared<FakeProvider>();
  // The decoy entry comes first and carries the opposite flag, so a lookup that took the first
  // entry, or any entry with vision, would give a wrong answer.
  p->SetModels(std::vector<ModelInfo>{{.id = "other", .vision = !vision},
                                      {.id = std::move(model), .vision = vision}});
  return p;
}

// Deriving from both bases lets the dynamic_cast from Provider to ModelServer succeed. The answer
// is fixed at construction, whatever the model.
class ServingProvider : public FakeProvider, public ModelServer {
 public:
  explicit ServingProvider(bool serves) : serves_(serves) {}
  bool CanServeModel(std::string_view) const override { return serves_; }

 private:
  bool serves_;
};

class GroupProvider : public FakeProvider, public ProviderGroup {
 public:
  explicit GroupProvider(std::vector<std::shared_ptr<Provider>> members)
      : members_(std::move(members)) {}
  std::vector<std::shared_ptr<Provider>> Members() const override { return members_; }

 private:
  std::vector<std::shared_ptr<Provider>> members_;
};

// With serves false a group never reaches the model list, so the vision flag then has no effect on
// the result.
std::shared_ptr<ServingProvider> Serving(bool serves, bool vision) {
  auto p = std::make_shared<ServingProvider>(serves);
  p->SetModels(std::vector<ModelInfo>{{.id = "m", .vision = vision}});
  return p;
}

TEST(SupportsVisionTest, PlainProviderAnswersFromItsModelList) {
  const base::Context ctx = base::Context::Background();
  EXPECT_FALSE(SupportsVision(ctx, nullptr, "m"));
  // The temporary shared_ptr lives until the end of the full expression, so the raw pointer stays
  // valid during the call.
  EXPECT_FALSE(SupportsVision(ctx, Listing("m", true).get(), ""));
  EXPECT_TRUE(SupportsVision(ctx, Listing("m", true).get(), "m"));
  EXPECT_FALSE(SupportsVision(ctx, Listing("m", false).get(), "m"));
  EXPECT_FALSE(SupportsVision(ctx, Listing("m", true).get(), "M"));
  EXPECT_FALSE(SupportsVision(ctx, Listing("m", true).get(), "unknown"));
}

TEST(SupportsVisionTest, FailingModelListCountsAsNoVisionAndIsLogged) {
  FakeProvider p;
  p.SetModels(base::Fail("boom"));
  base::testing::LogCapture log;
  EXPECT_FALSE(SupportsVision(base::Context::Background(), &p, "m"));
  // ElementsAre also fixes the number of lines: a second log entry for the same failure would fail
  // the test.
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("[provider] SupportsVision(m): Models failed: "
                                                  "boom — считаем, что модель картинок не видит"));
}

TEST(SupportsVisionTest, GroupsAskTheMembersThatCanServeTheModel) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Provider>> members;
    bool want;
  };
  // Members that cannot serve the model are given vision in one row and none in another, which
  // shows that they count neither for nor against. The nested empty group asks nobody, so it
  // answers false and pulls down the outer group although its other member sees.
  const Case cases[] = {
      {"empty group", {}, false},
      {"no member can serve the model", {Serving(false, true), Serving(false, true)}, false},
      {"members that cannot serve are skipped", {Serving(false, false), Serving(true, true)}, true},
      {"all asked members see", {Listing("m", true), Serving(true, true)}, true},
      {"one asked member is blind", {Listing("m", true), Listing("m", false)}, false},
      {"an absent member counts as blind", {Listing("m", true), nullptr}, false},
      {"nested groups are asked too",
       {std::make_shared<GroupProvider>(std::vector<std::shared_ptr<Provider>>{Listing("m", true)}),
        Serving(true, true)},
       true},
      {"a nested empty group is blind",
       {std::make_shared<GroupProvider>(std::vector<std::shared_ptr<Provider>>{}),
        Listing("m", true)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupProvider group(c.members);
    EXPECT_EQ(SupportsVision(base::Context::Background(), &group, "m"), c.want);
    // The group's own model list is never consulted.
    EXPECT_EQ(group.ModelsCalls(), 0);
  }
}

}  // namespace
}  // namespace quorel::provider
