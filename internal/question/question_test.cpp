/*
 * Checks the limits on the waiting time and the trip of an asking function through a context,
 * including one that was stored empty.
 */
#include "internal/question/question.h"

#include <gtest/gtest.h>

namespace quorel::question {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ClampTimeoutTest, Table) {
  struct Case {
    double seconds;
    base::Duration want;
  };
  // The rows sit on and around both bounds: 4.999 rises to 5, while 7.5 keeps its fraction as 7500
  // ms. 1e308 seconds would not fit the duration type if it were converted before clamping.
  const Case kCases[] = {
      {0, seconds(300)},         {-1, seconds(300)},    {-1e300, seconds(300)},
      {2, seconds(5)},           {4.999, seconds(5)},   {5, seconds(5)},
      {7.5, milliseconds(7500)}, {90, seconds(90)},     {3600, seconds(3600)},
      {7200, seconds(3600)},     {1e12, seconds(3600)}, {1e308, seconds(3600)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(ClampTimeout(c.seconds), c.want);
  }
}

TEST(AskerContextTest, StoredAndReadBack) {
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(GetAsker(ctx), nullptr);
  EXPECT_EQ(GetAsker(WithAsker(ctx, nullptr)), nullptr);
  base::Context with = WithAsker(ctx, [](const base::Context&, const Request& r) {
    return base::Result<Answer>(Answer{r.question, true});
  });
  const Asker* asker = GetAsker(with);
  ASSERT_NE(asker, nullptr);
  // The asker echoes the question as its text, so "q?" coming back shows that the stored function
  // itself received this request.
  base::Result<Answer> answer = (*asker)(with, Request{"q?", {}, "", seconds(5)});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, "q?");
  EXPECT_EQ(base::Error(kNoChannel).What(), "question: no channel to the human");
}

}  // namespace
}  // namespace quorel::question
