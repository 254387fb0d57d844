#pragma once
// CacheDiagnoser: compares each request with the previous one of its session
// to say whether the provider's prompt cache can match. HashCacheDiagnoser
// reports the hashes of the system text, the tools and the head of the
// history, and which of them changed since the session's previous request.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/stream_result.h"
#include "internal/provider/message.h"
#include "internal/provider/usage.h"

namespace quorel::agent {

class CacheDiagnoser {
 public:
  virtual ~CacheDiagnoser() = default;
  virtual CacheDiag Diagnose(std::string_view session_id, std::string_view system,
                             std::string_view tools_json,
                             const std::vector<provider::Message>& messages,
                             std::string_view intent, std::string_view compaction) = 0;
  virtual void ObserveUsage(std::string_view session_id, const provider::Usage& usage) = 0;
};

class HashCacheDiagnoser final : public CacheDiagnoser {
 public:
  CacheDiag Diagnose(std::string_view session_id, std::string_view system,
                     std::string_view tools_json, const std::vector<provider::Message>& messages,
                     std::string_view intent, std::string_view compaction) override;
  void ObserveUsage(std::string_view session_id, const provider::Usage& usage) override;

 private:
  struct Tracker {
    CacheDiag last;
    bool seen = false;
    double hit_ratio = 0;
  };
  std::mutex mu_;
  std::map<std::string, Tracker, std::less<>> trackers_;
};

}  // namespace quorel::agent
