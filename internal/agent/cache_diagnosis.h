#pragma once
// CacheDiagnoser: compares each request with the previous one of its session
// to say whether the provider's prompt cache can match (what changed and where
// the message list first diverged), with the session's running hit ratio.

#include <string_view>
#include <vector>

#include "internal/agent/stream_result.h"
#include "internal/provider/message.h"
#include "internal/provider/usage.h"

namespace quorel::agent {

class CacheDiagnoser {
 public:
  virtual ~CacheDiagnoser() = default;
  // `messages` is the outgoing list after compaction, before the per-turn
  // tail; their token memo may be filled. Never fails.
  virtual CacheDiag Diagnose(std::string_view session_id, std::string_view system,
                             std::string_view tools_json, std::vector<provider::Message>& messages,
                             std::string_view intent, std::string_view compaction) = 0;
  // Adds one model call's prompt and cache-hit tokens to the session's ratio.
  virtual void ObserveUsage(std::string_view session_id, const provider::Usage& usage) = 0;
};

}  // namespace quorel::agent
