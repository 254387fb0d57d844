/*
 * Builds the JSON body by letting the shared Anthropic writer open the object and then appending
 * temperature, stream flag and thinking switch in that order.
 */
#include "internal/provider/deepseek_request.h"
#include "internal/base/json.h"
#include "internal/provider/anthropic_request.h"

namespace quorel::provider {

std::string BuildDeepSeekBody(ChatRequest request, ThinkingMode mode, int64_t budget) {
  base::JsonWriter w;
  WriteAnthropicBodyStart(w, request, {.log_tag = "deepseek", .send_reasoning = true});
  // A temperature of 0 counts as not given and is sent as 0.3.
  w.Field("temperature",
          request.temperature != 0 ? request.temperature : kDeepSeekDefaultTemperature);
  if (request.stream) w.Field("stream", true);
  switch (mode) {
    case ThinkingMode::kAuto:
      break;
    case ThinkingMode::kOff:
      w.Key("thinking").BeginObject().Field("type", "disabled").EndObject();
      break;
    case ThinkingMode::kBudget:
      w.Key("thinking").BeginObject().Field("type", "enabled");
      if (budget != 0) w.Field("budget_tokens", budget);
      w.EndObject();
      break;
  }
  // Closes the outer object that WriteAnthropicBodyStart left open.
  w.EndObject();
  return w.Take();
}

}  // namespace quorel::provider
