#pragma once
// LoopStateInfo: a consistent copy of the live state of a running turn's
// loop, as other threads see it (self-diagnosis, debug views, error capture).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/stream_result.h"

namespace quorel::agent {

// One observation of the loop detector: tool name and hashes of the
// arguments and of the result.
struct ObsInfo {
  std::string name{};    // "name"
  std::string args{};    // "args_hash"
  std::string result{};  // "result_hash"
  bool operator==(const ObsInfo&) const = default;
};

struct LoopStateInfo {
  bool active = false;
  std::string session_id{};
  std::string mode{};
  std::string model{};
  int turn = 0;
  std::string last_tool{};
  int streak = 0;
  int diag_fail_streak = 0;
  int reasoning_only_streak = 0;
  bool had_tool_calls = false;
  std::optional<CacheDiag> last_cache_diag{};
  std::vector<ObsInfo> doom_obs{};
  double context_pct = 0;  // 0.25: a quarter of the context window
};

}  // namespace quorel::agent
