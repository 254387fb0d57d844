#pragma once
// The error artifact: one captured event as a JSON file in the workspace's
// "errors" folder, with a snapshot of the program's state, for the delivery
// sender to read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quorel::diag {

struct LoopSnapshot {
  bool active = true;
  double fill_pct = 0;
  int64_t turn = 0;
  std::string last_tool{};
  int64_t repeat_streak = 0;
  int64_t diag_fail_streak = 0;
};

struct Snapshot {
  std::string version{};
  std::string session_id{};
  std::string mode{};
  std::string model{};
  std::optional<LoopSnapshot> loop{};
  nlohmann::json timings{};  // object with "elapsedMs" and "startMs", or null
};

struct ErrorArtifact {
  std::string type{};
  std::string code{};
  std::string message{};
  nlohmann::json meta{};  // object or null
  base::WallTime timestamp{};
  Snapshot snapshot{};
  std::string source{};
};

// Keys in their fixed order; `indent` "  " for the file, "" for compact.
std::string MarshalArtifact(const ErrorArtifact& a, std::string_view indent);
void WriteSnapshot(base::JsonWriter& w, const Snapshot& s);
base::Result<ErrorArtifact> ParseArtifact(std::string_view bytes);

}  // namespace quorel::diag
