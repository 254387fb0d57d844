#pragma once
// The records of the Anthropic Messages wire shared by the Anthropic-wire
// clients and their stream reader: content blocks, the image source and the
// reply of a non-streamed call, with their JSON forms.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/provider/usage.h"

namespace quorel::provider {

struct AnthropicImageSource {
  std::string type{};  // "base64"
  std::string media_type{};
  std::string data{};

  bool operator==(const AnthropicImageSource&) const = default;
};

// One content block. Written with `type` first and every other key omitted
// when empty or absent.
struct AnthropicContent {
  std::string type{};
  std::string text{};
  std::string thinking{};
  std::string id{};
  std::string name{};
  std::string input{};  // raw JSON
  std::string tool_use_id{};
  std::string content{};  // raw JSON
  std::optional<AnthropicImageSource> source{};

  bool operator==(const AnthropicContent&) const = default;
};

// The reply of a non-streamed call.
struct AnthropicResponse {
  std::vector<AnthropicContent> content{};
  Usage usage{};
  std::string stop_reason{};
  std::string model{};
};

void WriteJson(base::JsonWriter& w, const AnthropicContent& block);

// Readers; the ordered forms keep raw values (tool inputs) as they came.
base::Result<AnthropicContent> AnthropicContentFromJson(const nlohmann::json& j);
base::Result<AnthropicContent> AnthropicContentFromJson(const nlohmann::ordered_json& j);
base::Result<AnthropicResponse> AnthropicResponseFromJson(const nlohmann::json& j);
base::Result<AnthropicResponse> AnthropicResponseFromJson(const nlohmann::ordered_json& j);

}  // namespace quorel::provider
