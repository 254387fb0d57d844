/*
 * Builds the errors of a broken model call, marked by kind, payload or cause, decides whether a
 * deadline error allows another try, and words the provider and waiting times for people.
 * StreamCutError attaches a code as payload and StreamCutCode reads it back, giving an empty
 * string for other errors.
 */
#include "internal/agent/call_errors.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/provider/provider.h"

namespace quorel::agent {

base::Error StallError(base::Duration timeout) {
  // Whole seconds, rounded down: 1500ms reads as 1s.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return base::MakeError(kStalled, "model stream stalled: no events for {}s", secs);
}

base::Error StreamCutError(std::string code, std::string message) {
  base::Error e(std::move(message));
  e.SetPayload(StreamCut{std::move(code)});
  return e;
}

std::string StreamCutCode(const base::Error& error) {
  const StreamCut* cut = error.Payload<StreamCut>();
  return cut == nullptr ? std::string() : cut->code;
}

base::Error CallDeadlineError(std::string text) {
  return base::Error::WithCause(std::move(text), base::Error(base::kDeadlineExceeded));
}

bool IsRetryableDecodeDeadline(const base::Error& error, const base::Context& turn_ctx) {
  // Once the turn itself has ended, no error is worth a retry.
  if (turn_ctx.Done()) return false;
  if (error.Is(base::kDeadlineExceeded)) return true;
  // Errors without the deadline cause are judged by their text, which must mention decoding as
  // well as a deadline or timeout.
  std::string lower = base::ToLowerText(error.What());
  return lower.find("decode") != std::string::npos &&
         (lower.find("deadline") != std::string::npos ||
          lower.find("timeout") != std::string::npos);
}

std::string ProviderFacts(const provider::Provider* provider, std::string_view model) {
  std::string name =
      provider == nullptr ? std::string() : std::string(base::TrimSpace(provider->Name()));
  if (name.empty()) name = "провайдер";
  if (base::TrimSpace(model).empty()) return name;
  return fmt::format("{} (модель {})", name, model);
}

std::string HumanWait(base::Duration d) {
  if (d < base::Duration::zero()) d = base::Duration::zero();
  const int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (total < 60) return fmt::format("{} с", total);
  if (total < 3600) {
    const int64_t mins = total / 60;
    const int64_t secs = total % 60;
    return secs == 0 ? fmt::format("{} мин", mins) : fmt::format("{} мин {} с", mins, secs);
  }
  // From an hour up the seconds are dropped: 3725 seconds give 1 hour 2 minutes.
  return fmt::format("{} ч {} мин", total / 3600, (total % 3600) / 60);
}

}  // namespace quorel::agent
