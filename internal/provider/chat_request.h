#pragma once
// One model call: the request (ChatRequest, with the tools offered as ToolDef)
// and the reply of a non-streamed call (ChatResponse), with their JSON forms.
// Plain values, built and used by one thread.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/provider/message.h"
#include "internal/provider/usage.h"

namespace quorel::provider {

// A tool as the model sees it; the Anthropic-wire clients send it unchanged.
struct ToolDef {
  std::string type{};
  std::string name{};
  std::string description{};
  std::string input_schema{};  // raw JSON Schema object; omitted when empty

  bool operator==(const ToolDef&) const = default;
};

struct ChatRequest {
  std::string model{};              // sent to the service unchanged
  std::vector<Message> messages{};  // oldest first
  std::string system{};
  std::vector<ToolDef> tools{};
  int64_t max_tokens = 0;    // 0: the backend's default
  double temperature = 0;    // 0: the backend's default
  bool stream = false;       // set by the streamed call itself
  std::string session_id{};  // never serialised; sent as a header by the Anthropic-wire clients

  bool operator==(const ChatRequest&) const = default;
};

// The reply of Provider::Chat.
struct ChatResponse {
  Message message{};  // role "assistant"
  Usage usage{};
  std::string model{};     // the model that actually answered
  std::string provider{};  // the provider's Name()

  bool operator==(const ChatResponse&) const = default;
};

// ToolDef: type (omitted when empty), name, description, input_schema
// (raw, omitted when empty).
void WriteJson(base::JsonWriter& w, const ToolDef& tool);
// ChatRequest: model, messages, system, tools, max_tokens, temperature,
// stream, each after messages omitted when empty or zero; never session_id.
void WriteJson(base::JsonWriter& w, const ChatRequest& request);
// ChatResponse: message, usage, model and provider (omitted when empty).
void WriteJson(base::JsonWriter& w, const ChatResponse& response);
std::string ToJson(const ToolDef& tool);
std::string ToJson(const ChatRequest& request);
std::string ToJson(const ChatResponse& response);

base::Result<ToolDef> ToolDefFromJson(const nlohmann::json& j);
base::Result<ChatRequest> ChatRequestFromJson(const nlohmann::json& j);
base::Result<ChatResponse> ChatResponseFromJson(const nlohmann::json& j);

}  // namespace quorel::provider
