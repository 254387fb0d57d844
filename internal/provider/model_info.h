#pragma once
// ModelInfo: one model a provider offers, and the price pair of a model.

#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quorel::provider {

struct ModelInfo {
  std::string id{};
  std::string name{};  // display name
  std::string provider{};
  std::string tier{};   // "pro", "flash" or "local"
  bool vision = false;  // the model accepts images

  bool operator==(const ModelInfo&) const = default;
};

// US dollars per million tokens.
struct Price {
  double input = 0;
  double output = 0;

  bool operator==(const Price&) const = default;
};

// Keys id, name, provider, tier, vision, all always written.
void WriteJson(base::JsonWriter& w, const ModelInfo& model);
std::string ToJson(const ModelInfo& model);
base::Result<ModelInfo> ModelInfoFromJson(const nlohmann::json& j);

}  // namespace quorel::provider
