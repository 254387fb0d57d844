#pragma once
// The hard cap on the size of one outgoing request (system text, tool
// definitions and messages together, in estimated tokens). Over the cap the
// oldest whole user turns are dropped from the request (never from the
// stored session); when that cannot help the request is refused.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/provider/chat_request.h"

namespace quorel::agent {

// `cap` is the effective cap (0: off). Returns the number of leading messages
// dropped from `request`, or the refusal; a refused request must not be sent.
base::Result<size_t> EnforceOutgoingContextCap(provider::ChatRequest& request, int64_t cap);
// The same with the tool definitions' tokens already counted (ToolsTokens).
base::Result<size_t> EnforceOutgoingContextCap(provider::ChatRequest& request, int64_t cap,
                                               int64_t tools_tokens);

// The request's estimated tokens as the cap counts them: the messages, the
// system text and the JSON of the tool definitions (code points / 4).
int64_t EstimateRequestTokens(provider::ChatRequest& request);
int64_t EstimateRequestTokens(provider::ChatRequest& request, int64_t tools_tokens);

// The estimated tokens of the JSON of the tool definitions.
int64_t ToolsTokens(const std::vector<provider::ToolDef>& tools);

// The notice shown when the cap refuses a request.
std::string CapRefusalNotice(int64_t est_tokens, int64_t cap);

// Sessions already told of a refusal (told once per session). Thread-safe.
class CapRefusals {
 public:
  bool Told(std::string_view session_id) const {
    std::lock_guard lock(mu_);
    return told_.contains(session_id);
  }
  // Called once the notice has reached the user.
  void Note(std::string_view session_id) {
    std::lock_guard lock(mu_);
    told_.emplace(session_id);
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> told_;
};

}  // namespace quorel::agent
