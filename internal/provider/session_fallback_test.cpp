/*
 * Checks the id's format and that concurrent callers all get the same one.
 */
#include "internal/provider/session_fallback.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::provider {
namespace {

TEST(SessionFallbackTest, OneLowerHexIdPerProcess) {
  std::string id = NewSessionFallback();
  // This also rules out the clock-based form, which starts with "quorel-".
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  // Sized up front, so each thread writes its own element without reallocation.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = NewSessionFallback(); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& other : seen) EXPECT_EQ(other, id);
}

}  // namespace
}  // namespace quorel::provider
