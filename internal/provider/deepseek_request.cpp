#include "internal/provider/deepseek_request.h"

#include <vector>

#include "internal/base/json.h"
#include "internal/provider/anthropic_request.h"

namespace quorel::provider {

std::string BuildDeepSeekBody(ChatRequest request, ThinkingMode mode, int64_t budget) {
  std::vector<AnthropicMessage> messages =
      BuildAnthropicMessages(request, {.log_tag = "deepseek", .send_reasoning = true});
  base::JsonWriter w;
  w.BeginObject();
  w.Field("model", request.model);
  w.Key("messages").BeginArray();
  for (const AnthropicMessage& m : messages) WriteJson(w, m);
  w.EndArray();
  if (!request.system.empty()) w.Field("system", request.system);
  if (!request.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ToolDef& tool : request.tools) WriteJson(w, tool);
    w.EndArray();
  }
  w.Field("max_tokens", request.max_tokens != 0 ? request.max_tokens : kAnthropicDefaultMaxTokens);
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
  w.EndObject();
  return w.Take();
}

}  // namespace quorel::provider
