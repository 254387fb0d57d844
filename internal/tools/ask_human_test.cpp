/*
 * Exercises AskHuman with askers placed in the context, from argument decoding to the text or
 * error that comes back. Most tests go through Ask, which supplies a canned answer and records the
 * request, so they can compare what the human side would see with what the model gets. The last
 * stages cover a context without an asker, a cancellation during the wait and the schema text
 * itself. Answers are written positionally: text, answered, declined, timed out.
 */
#include "internal/tools/ask_human.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/question/question.h"

namespace quorel::tools {
namespace {

using question::Answer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Calls the tool with an asker that records the request and gives `answer`.
struct Asked {
  // Holds a placeholder error until AskHuman has returned.
  base::Result<std::string> result;
  question::Request request;
  int calls = 0;
};

// The asker writes into out through a reference, which is sound because ctx does not leave this
// function and AskHuman runs the asker before it returns.
Asked Ask(std::string_view args, base::Result<Answer> answer) {
  Asked out{base::Fail("not run"), {}, 0};
  base::Context ctx = question::WithAsker(base::Context::Background(),
                                          [&](const base::Context&, const question::Request& r) {
                                            // Counted so that tests can prove the asker was not
                                            // reached when the arguments were bad.
                                            ++out.calls;
                                            out.request = r;
                                            return answer;
                                          });
  out.result = AskHuman(ctx, args);
  return out;
}

TEST(AskHumanTest, TimeoutsAreClamped) {
  struct Case {
    std::string args;
    base::Duration want;
  };
  // Zero, negative, null and missing values give the default of 300 s. Others are held between 5 s
  // and 3600 s: 2 becomes 5, 7200 becomes 3600, and 7.5 lies inside the range and keeps its
  // fraction as 7500 ms.
  const Case kCases[] = {
      {R"({"question":"q"})", seconds(300)},
      {R"({"question":"q","timeout_seconds":0})", seconds(300)},
      {R"({"question":"q","timeout_seconds":-3})", seconds(300)},
      {R"({"question":"q","timeout_seconds":null})", seconds(300)},
      {R"({"question":"q","timeout_seconds":2})", seconds(5)},
      {R"({"question":"q","timeout_seconds":7.5})", milliseconds(7500)},
      {R"({"question":"q","timeout_seconds":7200})", seconds(3600)},
      {R"({"question":"q","timeout_seconds":1e12})", seconds(3600)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    // A timeout without text is a normal result, so the request can be examined without an error
    // in the way.
    Asked asked = Ask(c.args, Answer{"", false, false, true});
    ASSERT_TRUE(asked.result.has_value()) << asked.result.error().What();
    EXPECT_EQ(asked.request.timeout, c.want);
  }
}

TEST(AskHumanTest, RequestCarriesTrimmedQuestionAndDefaultAndOptionsUnchanged) {
  // Options keep their blanks, " a " included, while the question and the default lose theirs. The
  // capital Q shows that the key is accepted in that spelling too.
  Asked asked =
      Ask(R"({"Question":"  Which file? ","options":[" a ","b"],"default":" the first "})",
          Answer{"b", true});
  ASSERT_EQ(asked.calls, 1);
  EXPECT_EQ(asked.request.question, "Which file?");
  EXPECT_EQ(asked.request.options, (std::vector<std::string>{" a ", "b"}));
  EXPECT_EQ(asked.request.default_answer, "the first");
}

TEST(AskHumanTest, AnswersBecomeTextsForTheModel) {
  struct Case {
    std::string args;
    Answer answer;
    std::string want;
  };
  // The expected waits come from the clamped timeout: no value gives 5m0s, 90 gives 1m30s and 7.5
  // gives 7.5s. A blank text on a timeout counts as no default, and an Answer with no flag set
  // ends in that same wording.
  const Case kCases[] = {
      {R"({"question":"q"})", Answer{" keep  spaces ", true},
       "Answer from the human: " + std::string(" keep  spaces ")},
      {R"({"question":"q"})", Answer{"  ", true},
       "The human answered without text. Treat it as a refusal to choose: ask differently, or "
       "stop and say what you need."},
      {R"({"question":"q"})", Answer{"came along", false, true},
       "The human declined to answer. Do not guess: ask differently, or stop and say what you "
       "need."},
      {R"({"question":"q","default":"I will use the first file"})",
       Answer{"I will use the first file", false, false, true},
       "No answer within 5m0s. The declared default applies: I will use the first file"},
      {R"({"question":"q","timeout_seconds":90})", Answer{"", false, false, true},
       "No answer within 1m30s and no default was declared: there is no answer. Do not guess one "
       "— ask again or stop and say what you need."},
      {R"({"question":"q","timeout_seconds":3600})", Answer{" ", false, false, true},
       "No answer within 1h0m0s and no default was declared: there is no answer. Do not guess one "
       "— ask again or stop and say what you need."},
      {R"({"question":"q","timeout_seconds":7.5})", Answer{},
       "No answer within 7.5s and no default was declared: there is no answer. Do not guess one "
       "— ask again or stop and say what you need."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Asked asked = Ask(c.args, c.answer);
    ASSERT_TRUE(asked.result.has_value()) << asked.result.error().What();
    EXPECT_EQ(*asked.result, c.want);
  }
}

TEST(AskHumanTest, Errors) {
  struct Case {
    std::string args;
    std::string want_prefix;
  };
  // A blank question passes decoding and fails the later check, so its message lacks the "bad
  // arguments" part.
  const Case kCases[] = {
      {"[1]", "ask_human: bad arguments: invalid args: "},
      {"{", "ask_human: bad arguments: "},
      {R"({"question":5})", "ask_human: bad arguments: invalid args: "},
      {R"({"question":"q","timeout_seconds":"soon"})", "ask_human: bad arguments: invalid args: "},
      {R"({"question":"q","options":"a"})", "ask_human: bad arguments: invalid args: "},
      {R"({"question":"   "})", "ask_human: question is required"},
      {"{}", "ask_human: question is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    Asked asked = Ask(c.args, Answer{"x", true});
    ASSERT_FALSE(asked.result.has_value());
    EXPECT_TRUE(asked.result.error().What().starts_with(c.want_prefix))
        << asked.result.error().What();
    // Each of these errors must arise before the human is disturbed.
    EXPECT_EQ(asked.calls, 0);
  }
}

TEST(AskHumanTest, NoAskerIsNoChannel) {
  base::Result<std::string> got = AskHuman(base::Context::Background(), R"({"question":"q"})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "ask_human: question: no channel to the human");
  // The message alone would not show that the wrapped error still has its identity.
  EXPECT_TRUE(got.error().Is(question::kNoChannel));
}

TEST(AskHumanTest, TheEndOfTheTurnWhileWaitingIsAnError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Context with = question::WithAsker(
      ctx, [](const base::Context& c, const question::Request& r) -> base::Result<Answer> {
        // Waits like the shell's asker: for the answer, the timeout or the context.
        std::mutex mu;
        // The _any variant works with lock types other than std::unique_lock<std::mutex>.
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate stays false, so the wait can end only through the deadline or the context.
        c.WaitUntil(cv, lock, std::chrono::steady_clock::now() + r.timeout, [] { return false; });
        // Tells the two endings apart: after a cancellation the error leaves here, and the default
        // answer below is not used.
        QUOREL_RETURN_IF_ERROR(c.Err());
        return Answer{r.default_answer, false, false, true};
      });
  // The init capture gives the thread its own copy of cancel; a structured binding cannot be
  // captured plainly before C++20.
  std::thread canceller([cancel = cancel] {
    // Lets the call start waiting first. The default timeout of 300 s is far longer, so
    // cancellation ends the wait.
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  base::Result<std::string> got = AskHuman(with, R"({"question":"q","default":"d"})");
  // Must come before the ASSERT lines, which may return early; destroying a thread that is still
  // joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "ask_human: context canceled");
  EXPECT_TRUE(got.error().Is(base::kCancelled));
}

// The schema is assembled from adjacent string pieces, so a lost comma or brace would surface only
// when it is parsed, as it is here.
TEST(AskHumanTest, SchemaIsValidJsonRequiringTheQuestion) {
  nlohmann::json schema = nlohmann::json::parse(kAskHumanSchema);
  EXPECT_EQ(schema["required"], nlohmann::json::array({"question"}));
  EXPECT_EQ(schema["properties"].size(), 4u);
  EXPECT_EQ(schema["properties"]["options"]["items"]["type"], "string");
  EXPECT_EQ(schema["properties"]["timeout_seconds"]["type"], "number");
}

}  // namespace
}  // namespace quorel::tools
