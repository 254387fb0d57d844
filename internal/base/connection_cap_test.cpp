#include "internal/base/connection_cap.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorel::base {
namespace {

TEST(ConnectionCapTest, ANewcomerTakesTheLongestWaitingPlaceAndBusyOnesStay) {
  ConnectionCap cap(3);
  std::vector<int> evicted;
  auto admit = [&](int n) { return cap.Admit([&evicted, n] { evicted.push_back(n); }); };
  auto a = admit(1);
  auto b = admit(2);
  auto c = admit(3);
  ASSERT_TRUE(a && b && c);
  cap.SetWaiting(*a, false);  // serving a request
  // 2 has waited longest among those waiting.
  auto d = admit(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(evicted, std::vector<int>{2});
  cap.Release(*b);
  // 1 waits again once its answer went out: it has waited the shortest,
  // so 3 goes first.
  cap.SetWaiting(*a, true);
  ASSERT_TRUE(admit(5));
  EXPECT_EQ(evicted, (std::vector<int>{2, 3}));
  // An eviction still under way keeps its place promised: no second victim.
  EXPECT_EQ(cap.Open(), 4u);

  // Everyone busy: refused.
  ConnectionCap busy(2);
  auto x = busy.Admit([] {});
  auto y = busy.Admit([] {});
  busy.SetWaiting(*x, false);
  busy.SetWaiting(*y, false);
  EXPECT_FALSE(busy.Admit([] {}));
  EXPECT_FALSE(busy.EvictOne());
  busy.Release(*y);
  EXPECT_TRUE(busy.Admit([] {}));
}

}  // namespace
}  // namespace quorel::base
