/*
 * Checks the history preparation mostly through tables of input and expected output, compared as
 * whole message lists. Small builders make the messages; Calls, Result and Missing derive the
 * function name from the call id in the same way, so that a call and its result match. The image
 * tests also check what is logged and that the source list keeps its images.
 */
#include "internal/provider/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"

namespace quorel::provider {
namespace {

Message User(std::string text) { return {.role = "user", .content = std::move(text)}; }
Message Assistant(std::string text) { return {.role = "assistant", .content = std::move(text)}; }
Message System(std::string text) { return {.role = "system", .content = std::move(text)}; }
Message Calls(std::vector<std::string> ids) {
  Message m{.role = "assistant"};
  for (const std::string& id : ids) {
    // The name "fn_" plus the id has to agree with the one in Result, because the repair copies
    // the call's function name into its filler.
    m.tool_calls.push_back({.id = id, .type = "function", .function = {"fn_" + id, "{}"}});
  }
  return m;
}
Message Result(std::string id, std::string text) {
  return {.role = "tool", .content = std::move(text), .tool_call_id = id, .name = "fn_" + id};
}
// What the repair is expected to insert for an unanswered call: same id, same function name, fixed
// text.
Message Missing(std::string id) { return Result(id, std::string(kMissingToolResult)); }

TEST(RepairToolPairingTest, Table) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<Message> want;
  };
  // The cases cover both repairs, alone and with neighbours. In the "missing result" case B is
  // unanswered, and its filler lands directly after the calls, ahead of the results for A and C.
  // In the "another role" case the user message ends the run of results, so A gets a filler
  // although a late result exists. Orphan results and complete pairs must pass through unchanged.
  const Case cases[] = {
      {"empty history", {}, {}},
      {"two users in a row gain an empty assistant",
       {User("a"), User("b")},
       {User("a"), Assistant(""), User("b")}},
      {"three users in a row gain two",
       {User("a"), User("b"), User("c")},
       {User("a"), Assistant(""), User("b"), Assistant(""), User("c")}},
      {"missing result goes before the results that follow",
       {User("q"), Calls({"A", "B", "C"}), Result("A", "ra"), Result("C", "rc"), User("next")},
       {User("q"), Calls({"A", "B", "C"}), Missing("B"), Result("A", "ra"), Result("C", "rc"),
        User("next")}},
      {"calls as the last message get a result each",
       {User("q"), Calls({"A", "B"})},
       {User("q"), Calls({"A", "B"}), Missing("A"), Missing("B")}},
      {"results after another role do not count",
       {Calls({"A"}), User("x"), Result("A", "late")},
       {Calls({"A"}), Missing("A"), User("x"), Result("A", "late")}},
      {"orphan tool results stay where they are",
       {User("q"), Result("Z", "orphan"), Assistant("a")},
       {User("q"), Result("Z", "orphan"), Assistant("a")}},
      {"complete pairing is unchanged",
       {User("q"), Calls({"A"}), Result("A", "ok"), Assistant("done")},
       {User("q"), Calls({"A"}), Result("A", "ok"), Assistant("done")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Message> input = c.in;
    EXPECT_EQ(RepairToolPairing(c.in), c.want);
    // The input list must be the same after the call as before.
    EXPECT_EQ(c.in, input);
  }
}

TEST(HoistSystemMessagesTest, Table) {
  struct Case {
    const char* name;
    std::string system;
    std::vector<Message> messages;
    std::string want_system;
    int want_count;
    std::vector<Message> want_messages;
  };
  // The count covers only non-blank texts, so the blank-only case returns 0 even though its
  // message disappears. Blankness is judged on trimmed text, but the text itself is joined
  // untrimmed: " S " and "A" give " S \n\nA".
  const Case cases[] = {
      {"no system message changes nothing", "  ", {User("hi")}, "  ", 0, {User("hi")}},
      {"only a blank system message is dropped, text unchanged",
       "S",
       {System(" \n\t"), User("hi")},
       "S",
       0,
       {User("hi")}},
      {"request text first, then the non-blank parts",
       "S",
       {System("A"), User("hi"), System("   "), Assistant("x"), System("B")},
       "S\n\nA\n\nB",
       2,
       {User("hi"), Assistant("x")}},
      {"blank request text is replaced", " ", {System(" A ")}, " A ", 1, {}},
      {"request text is not trimmed", " S ", {System("A")}, " S \n\nA", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call rewrites its argument, so each case works on a fresh copy of its constant data.
    ChatRequest r{.messages = c.messages, .system = c.system};
    EXPECT_EQ(HoistSystemMessages(r), c.want_count);
    EXPECT_EQ(r.system, c.want_system);
    EXPECT_EQ(r.messages, c.want_messages);
  }
}

TEST(ImagesForRoleTest, OnlyUserMessagesKeepImagesAndDropsAreLogged) {
  const std::vector<MessageImage> images = {{.data = "AAAA"}, {.mime = "image/jpeg", .data = "BB"}};
  base::testing::LogCapture log;
  EXPECT_EQ(ImagesForRole("anthropic-wire", "user", images), images);
  // An empty list returns before the role is looked at, which is why the assistant call below logs
  // nothing either.
  EXPECT_TRUE(ImagesForRole("anthropic-wire", "user", {}).empty());
  EXPECT_TRUE(ImagesForRole("anthropic-wire", "assistant", {}).empty());
  // Must come before the dropping call, so that the one line found later can only stem from that
  // call.
  EXPECT_TRUE(log.Lines().empty());

  EXPECT_TRUE(ImagesForRole("anthropic-wire", "assistant", images).empty());
  // Exactly one line for both images, with their number and the quoted role in it.
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("[anthropic-wire] WARN: сброшено 2 картинок у "
                                     "\"assistant\"-сообщения — изображения допустимы только в "
                                     "user-сообщениях"));
}

TEST(ImagesTest, HasAndStripImages) {
  std::vector<Message> history = {User("a"), User("b")};
  EXPECT_FALSE(HasImages(history));
  // The image goes on the second message, so HasImages has to look past the first.
  history[1].images.push_back({.data = "AAAA"});
  EXPECT_TRUE(HasImages(history));
  std::vector<Message> stripped = StripImages(history);
  EXPECT_FALSE(HasImages(stripped));
  // Only the images are removed; the text stays.
  EXPECT_EQ(stripped[1].content, "b");
  // The stripping worked on a copy, so the original still has its image.
  EXPECT_TRUE(HasImages(history));
}

}  // namespace
}  // namespace quorel::provider
