/*
 * Checks title derivation on its own with a table, then the naming rules through whole turns,
 * comparing the name stored afterwards.
 */
#include "internal/agent/session_naming.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/agent/testing/agent_fixture.h"

namespace quorel::agent {
namespace {

// The cases cover dropped punctuation, the cut at 48, blank input, leading blank lines and a CRLF
// ending after non-ASCII text.
TEST(AutoSessionTitleTest, FirstLineCleanedAndCut) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Deploy: staging / production?\nmore lines\nhere", "Deploy staging production"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"  \n\t ", ""},
      {"\n\nsecond line only", "second line only"},
      {"Готово...\r\nещё", "Готово"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AutoSessionTitle(c.in), c.want);
  }
}

class SessionNamingTest : public testing::AgentFixture {
 protected:
  void WritePrefs(std::string_view json) {
    std::filesystem::create_directories(workspace_ / ".quorel");
    std::ofstream(workspace_ / ".quorel" / "preferences.json") << json;
  }
};

// The second turn finds messages in the stored session, so the namer returns before looking at the
// text.
TEST_F(SessionNamingTest, FirstMessageNamesTheSessionAndLaterTurnsKeepIt) {
  Turn("named", "Fix: the parser / tests?\nwith details");
  EXPECT_EQ(Stored("named").name, "Fix the parser tests");
  Turn("named", "something else entirely");
  EXPECT_EQ(Stored("named").name, "Fix the parser tests");
}

// The session is saved first so that it has its job's name before the turn; the "cron-" id prefix
// then protects that name.
TEST_F(SessionNamingTest, ScheduledRunsKeepTheirJobName) {
  session::Session s{.id = "cron-7-abc", .name = "cron #7", .model = "m", .mode = "auto"};
  ASSERT_TRUE(store_->SaveSession(ctx_, s).has_value());
  Turn("cron-7-abc", "write the report");
  EXPECT_EQ(Stored("cron-7-abc").name, "cron #7");
}

TEST_F(SessionNamingTest, RandomNamingKeepsTheCreatedNameButOnlyWhenExact) {
  const std::string fresh = store_->GetSession(ctx_, "rand")->name;
  WritePrefs(R"({"session_naming":"random"})");
  Turn("rand", "Name me please");
  EXPECT_EQ(Stored("rand").name, fresh);
  // The capital letter makes this value not count as "random", so the session is named from its
  // message.
  WritePrefs(R"({"session_naming": "Random"})");  // another size: a fresh read
  Turn("cap", "Name me please");
  EXPECT_EQ(Stored("cap").name, "Name me please");
}

}  // namespace
}  // namespace quorel::agent
