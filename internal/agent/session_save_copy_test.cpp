/*
 * Drives one SessionSaveCopy through a sequence of edits to a live session and saves what Take
 * returns to a real SQLite store. The steps build on each other, so the two internal buffers keep
 * trading places and start each update from an older state.
 */
#include "internal/agent/session_save_copy.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/session/testing/store_test_util.h"

namespace quorel::agent {
namespace {

using session::testing::Msg;

TEST(SessionSaveCopyTest, EachTakeWritesTheNewestStateAndAReloadGivesItBack) {
  const base::Context ctx = base::Context::Background();
  base::testing::TempDir dir;
  std::unique_ptr<session::SqliteSessionStore> store =
      std::move(session::NewStore(ctx, dir / "quorel.db")).value();
  SessionSaveCopy copy;
  session::Session live{.id = "s1", .name = "chat", .model = "m1", .mode = "auto"};
  // Each edit is followed by zero or more updates and a save of what Take gives.
  struct Step {
    std::string name;
    void (*edit)(session::Session&);
    int updates;
  };
  const Step kSteps[] = {
      {"first messages",
       [](session::Session& s) {
         s.messages = {Msg("user", "hello"), Msg("assistant", "hi")};
       },
       1},
      {"appended", [](session::Session& s) { s.messages.push_back(Msg("user", "more")); }, 1},
      {"two updates before the writer looks",
       [](session::Session& s) { s.messages.push_back(Msg("assistant", "answer")); }, 2},
      {"nothing new: the same state again", [](session::Session&) {}, 0},
      {"an older message changed in place",
       [](session::Session& s) {
         // The edited message is not the last one, so an update that only appended new messages
         // would miss it.
         s.messages[1].content += " there";
         s.messages.push_back(Msg("tool", "result"));
       },
       1},
      {"shortened and renamed",
       [](session::Session& s) {
         // Five messages shrink to two. The next step then updates the other buffer, which still
         // holds the five-message state and must lose its extra messages.
         s.messages.resize(2);
         s.name = "renamed";
         s.sent_len = 2;
       },
       1},
      {"grown again", [](session::Session& s) { s.messages.push_back(Msg("user", "again")); }, 1},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.edit(live);
    // Two updates before a Take must give the latest state; with none, Take returns the same
    // buffer again.
    for (int i = 0; i < step.updates; ++i) copy.Update(live);
    session::Session& taken = copy.Take();
    EXPECT_EQ(taken, live);
    ASSERT_TRUE(store->SaveSession(ctx, taken));
    session::Session stored = store->GetSessionStrict(ctx, "s1").value();
    EXPECT_EQ(stored.messages, live.messages);
    EXPECT_EQ(stored.name, live.name);
  }
  (void)store->Close();
}

}  // namespace
}  // namespace quorel::agent
