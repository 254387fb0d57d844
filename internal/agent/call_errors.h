#pragma once
// The kinds of a failed model call (stall, cut stream, call deadline) and the
// texts the turn shows about them.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quorel::provider {
class Provider;
}  // namespace quorel::provider

namespace quorel::agent {

// The stream sent nothing for the stall time: "model stream stalled: no events for <n>s".
inline constexpr base::ErrorId kStalled{"model stream stalled"};
base::Error StallError(base::Duration timeout);

// A broken stream; the payload StreamCut carries the provider's code.
struct StreamCut {
  std::string code;
};
base::Error StreamCutError(std::string code, std::string message);
// The provider's code of a cut stream, empty for any other error.
std::string StreamCutCode(const base::Error& error);

// A collected turn whose model call ran out of time: the given text, and
// Is(base::kDeadlineExceeded) holds.
base::Error CallDeadlineError(std::string text);

// Whether a failed call may be retried: never once the turn's context ended;
// a deadline error; or a text that names "decode" with "deadline" or "timeout".
bool IsRetryableDecodeDeadline(const base::Error& error, const base::Context& turn_ctx);

// "<provider name>" or "<provider name> (модель <model>)"; "провайдер" without a name.
std::string ProviderFacts(const provider::Provider* provider, std::string_view model);
// "59 с", "1 мин", "1 мин 1 с", "1 ч 0 мин"; negative durations count as 0.
std::string HumanWait(base::Duration d);

}  // namespace quorel::agent
