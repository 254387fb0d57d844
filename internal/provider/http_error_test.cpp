/*
 * Checks that an HttpError keeps its text, identity and status, and that the retry decision finds
 * the status beneath added context.
 */
#include "internal/provider/http_error.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"

namespace quorel::provider {
namespace {

TEST(HttpErrorTest, TextIsTheSameForEveryStatus) {
  // Status 0 is included to show that it comes back as a value and not as nullopt.
  for (int status : {0, 429, 500, 503}) {
    base::Error err = HttpError(status);
    EXPECT_EQ(err.What(), "request failed after retries");
    EXPECT_TRUE(err.Is(kHttpError));
    EXPECT_EQ(HttpErrorStatus(err), status);
  }
}

TEST(HttpErrorTest, IsRetryableLooksThroughTheChain) {
  struct Case {
    const char* name;
    base::Error err;
    bool retryable;
  };
  // The cases reach the status through Wrap, through WithCause and directly. 499 and 500 mark the
  // edge of the server range, 0 is refused although it is no real reply, and the last three carry
  // no status and are therefore retryable.
  const Case kCases[] = {
      {"wrapped 502", HttpError(502).Wrap("anthropic: status 502"), true},
      {"wrapped twice 429", HttpError(429).Wrap("inner").Wrap("outer"), true},
      {"wrapped 400", HttpError(400).Wrap("anthropic: status 400"), false},
      {"with cause 401", base::Error::WithCause("deepseek: bad key", HttpError(401)), false},
      {"status 0", HttpError(0), false},
      {"status 500", HttpError(500), true},
      {"status 499", HttpError(499), false},
      {"plain network error", base::Error(base::kUnavailable, "connection refused"), true},
      {"context error", base::Error(base::kDeadlineExceeded), true},
      {"anything else", base::Error("odd"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryable(c.err), c.retryable);
  }
}

}  // namespace
}  // namespace quorel::provider
