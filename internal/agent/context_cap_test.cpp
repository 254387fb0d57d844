#include "internal/agent/context_cap.h"

#include <gtest/gtest.h>

namespace quorel::agent {
namespace {

provider::Message Msg(std::string role, size_t bytes) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::string(bytes, 'x');
  return m;
}

// A user turn of about `tokens` estimated tokens (two messages).
void AddTurn(std::vector<provider::Message>& msgs, int64_t tokens) {
  msgs.push_back(Msg("user", 4 * static_cast<size_t>(tokens / 2 - 1)));
  msgs.push_back(Msg("assistant", 4 * static_cast<size_t>(tokens / 2 - 1)));
}

TEST(OutgoingContextCapTest, PassesTrimsOrRefuses) {
  struct Case {
    const char* name;
    std::vector<int64_t> turns;
    size_t system_bytes;
    int64_t cap;
    size_t want_dropped;
    std::string want_error_prefix;  // empty: no error
  };
  const Case cases[] = {
      {"cap off", {5000, 5000, 5000}, 0, 0, 0, ""},
      {"fits exactly", {1000, 1000, 1000}, 0, 3000, 0, ""},
      {"system and tools over the cap",
       {10},
       4 * 200,
       100,
       0,
       "context cap exceeded: system+tools ≈ 200 tokens already exceed the 100-token hard cap"},
      {"two turns only",
       {1000, 1000},
       0,
       1500,
       0,
       "context cap exceeded: outgoing request ≈ 2000 tokens (messages) exceeds the 1500-token "
       "hard cap and there is no older turn to drop"},
      {"oldest turn dropped", {1000, 1000, 1000}, 0, 2500, 2, ""},
      {"newest two alone too large",
       {1000, 1000, 1000},
       0,
       1500,
       2,
       "context cap exceeded: the newest turn alone ≈ 2000 tokens does not fit the 1500-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider::ChatRequest request;
    request.system = std::string(c.system_bytes, 's');
    for (int64_t t : c.turns) AddTurn(request.messages, t);
    const size_t before = request.messages.size();
    base::Result<size_t> r = EnforceOutgoingContextCap(request, c.cap);
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(*r, c.want_dropped);
      EXPECT_EQ(request.messages.size(), before - c.want_dropped);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What().substr(0, c.want_error_prefix.size()), c.want_error_prefix);
      EXPECT_EQ(request.messages.size(), before - c.want_dropped);
    }
  }
}

TEST(OutgoingContextCapTest, RefusalIsToldOncePerSession) {
  CapRefusals told;
  EXPECT_TRUE(told.First("a"));
  EXPECT_FALSE(told.First("a"));
  EXPECT_TRUE(told.First("b"));
}

}  // namespace
}  // namespace quorel::agent
