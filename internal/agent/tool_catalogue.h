#pragma once
// ToolCatalogue: the tool definitions one request offers, by session, work
// mode and intent. RegistryToolCatalogue offers every registered tool, and in
// mode "plan" only the read-only set (with web_search for the intent
// "search"); outside servers' tools and on-demand visibility are not handled yet.

#include <string_view>
#include <vector>

#include "internal/provider/chat_request.h"

namespace quorel::tools {
class Registry;
}  // namespace quorel::tools

namespace quorel::agent {

class ToolCatalogue {
 public:
  virtual ~ToolCatalogue() = default;
  virtual std::vector<provider::ToolDef> FilterTools(std::string_view session_id,
                                                     std::string_view mode,
                                                     std::string_view intent) = 0;
};

class RegistryToolCatalogue final : public ToolCatalogue {
 public:
  explicit RegistryToolCatalogue(const tools::Registry& registry) : registry_(registry) {}
  std::vector<provider::ToolDef> FilterTools(std::string_view session_id, std::string_view mode,
                                             std::string_view intent) override;

 private:
  const tools::Registry& registry_;
};

}  // namespace quorel::agent
