#pragma once
// The contract between tools that ask the person at the keyboard a question and
// the user interface that shows it: the question and answer records and the
// asking function that the desktop shell puts into each chat turn's context.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::question {

// How long a question waits when the caller gives no time, and the bounds.
inline constexpr std::chrono::seconds kDefaultTimeout{300};
inline constexpr std::chrono::seconds kMinTimeout{5};
inline constexpr std::chrono::seconds kMaxTimeout{3600};

struct Request {
  std::string question;
  std::vector<std::string> options;  // empty for a free-form answer
  std::string default_answer;        // what happens when nobody answers; may be empty
  base::Duration timeout{};
};

// At most one of the three flags is set.
struct Answer {
  std::string text;
  bool answered = false;   // the person answered (text may be blank)
  bool declined = false;   // the person refused to answer
  bool timed_out = false;  // the time ran out; text is the request's default
};

// Blocks until the person answers, the request's timeout passes (an Answer
// with timed_out and the default as text) or the context ends (its error).
using Asker = std::function<base::Result<Answer>(const base::Context&, const Request&)>;

// Nobody can be asked in this context.
inline constexpr base::ErrorId kNoChannel{"question: no channel to the human"};

base::Context WithAsker(const base::Context& ctx, Asker asker);
// The stored asker; null when absent.
const Asker* GetAsker(const base::Context& ctx);

// A wait of `seconds` kept within kMinTimeout..kMaxTimeout; kDefaultTimeout
// when it is 0 or less.
base::Duration ClampTimeout(double seconds);

}  // namespace quorel::question
