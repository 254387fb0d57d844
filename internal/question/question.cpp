/*
 * Carries the asking function inside a context and bounds the time a question may wait.
 */
#include "internal/question/question.h"

#include <utility>

namespace quorel::question {
namespace {

const base::ContextKey<Asker> kAskKey;

}  // namespace

base::Context WithAsker(const base::Context& ctx, Asker asker) {
  return base::WithValue(ctx, kAskKey, std::move(asker));
}

const Asker* GetAsker(const base::Context& ctx) {
  const Asker* asker = ctx.Value(kAskKey);
  // An empty function counts as absent, so a non-null result can be called at once.
  return asker != nullptr && *asker ? asker : nullptr;
}

// The first test is written as a negation so that NaN, which is not greater than 0, also gets the
// default.
base::Duration ClampTimeout(double seconds) {
  // Clamped in seconds first: a huge value must not overflow the duration.
  if (!(seconds > 0)) return kDefaultTimeout;
  if (seconds > static_cast<double>(kMaxTimeout.count())) return kMaxTimeout;
  if (seconds < static_cast<double>(kMinTimeout.count())) return kMinTimeout;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace quorel::question
