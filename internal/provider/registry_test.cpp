/*
 * Checks the registry first from a single thread, covering the empty state, replacement and
 * switching the active provider, and then under concurrent use. Fake providers stand in for real
 * ones, and comparing their pointers tells apart two instances that share a name.
 */
#include "internal/provider/registry.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/provider/testing/fake_provider.h"

namespace quorel::provider {
namespace {

using testing::FakeProvider;

std::vector<std::string> NamesOf(const std::vector<std::shared_ptr<Provider>>& list) {
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p->Name());
  return names;
}

TEST(RegistryTest, EmptyRegistry) {
  Registry registry;
  EXPECT_EQ(registry.Active(), nullptr);
  EXPECT_EQ(registry.ActiveName(), "");
  EXPECT_TRUE(registry.List().empty());
  EXPECT_TRUE(registry.Names().empty());
  EXPECT_EQ(registry.Len(), 0u);
  EXPECT_EQ(registry.Get("a"), nullptr);
  registry.Add(nullptr);
  EXPECT_EQ(registry.Len(), 0u);
}

TEST(RegistryTest, AddKeepsOrderAndReplacesByName) {
  Registry registry;
  auto a1 = std::make_shared<FakeProvider>("a");
  auto b = std::make_shared<FakeProvider>("b");
  auto a2 = std::make_shared<FakeProvider>("a");
  registry.Add(a1);
  registry.Add(b);
  EXPECT_EQ(registry.ActiveName(), "a");
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"a", "b"}));
  // The second "a" must take over the first one's place. It is also the active name, so the active
  // provider changes to the new instance without a call to SetActive.
  registry.Add(a2);
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry.Len(), 2u);
  EXPECT_EQ(registry.Get("a"), a2);
  EXPECT_EQ(registry.Active(), a2);
  EXPECT_EQ(NamesOf(registry.List()), (std::vector<std::string>{"a", "b"}));
}

TEST(RegistryTest, SetActive) {
  Registry registry;
  auto a = std::make_shared<FakeProvider>("a");
  auto b = std::make_shared<FakeProvider>("b");
  registry.Add(a);
  registry.Add(b);
  ASSERT_TRUE(registry.SetActive("b").has_value());
  EXPECT_EQ(registry.Active(), b);
  base::Result<> missing = registry.SetActive("zed");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "provider \"zed\" not found");
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
  // The failed call must leave the earlier choice in force.
  EXPECT_EQ(registry.ActiveName(), "b");
}

TEST(RegistryConcurrencyTest, ReadersAndWritersAtOnce) {
  Registry registry;
  registry.Add(std::make_shared<FakeProvider>("base"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 200; ++i) {
        // The names run through p0 to p9: thread 1 starts at p7, then p8, p9, p0. With 200 steps
        // each thread adds every name 20 times, and "base" makes 11 in all. SetActive may fail
        // until some thread has added p3, so its result is ignored.
        registry.Add(std::make_shared<FakeProvider>("p" + std::to_string((t * 7 + i) % 10)));
        (void)registry.SetActive("p3");
        // "base" was added before the threads started, so there is an active provider at every
        // moment.
        EXPECT_NE(registry.Active(), nullptr);
        EXPECT_LE(registry.List().size(), 11u);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(registry.Len(), 11u);
  // Each thread calls SetActive again after adding p3 itself, and no other name is ever set, so
  // the outcome does not depend on scheduling.
  EXPECT_EQ(registry.ActiveName(), "p3");
}

}  // namespace
}  // namespace quorel::provider
