#pragma once
// DoomDetector: watches the last six tool calls of a turn and says when the
// turn goes round in circles: the same call repeated, different calls giving
// the same result, or two calls alternating. One per turn; fed by the tool
// workers as their calls finish. Equal results of different calls count in
// steps: the calls of one step run side by side, so a batch of distinct calls
// is never a loop by itself. Thread-safe.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/loop_state_info.h"

namespace quorel::agent {

inline constexpr std::string_view kDoomRepeated = "repeated";
inline constexpr std::string_view kDoomNoop = "noop";
inline constexpr std::string_view kDoomOscillation = "oscillation";
inline constexpr std::string_view kDoomWarn = "warn";
inline constexpr std::string_view kDoomAbort = "abort";

// A verdict: a pattern and "abort", "warn" or "" (both empty: nothing seen).
struct DoomVerdict {
  std::string pattern{};
  std::string action{};
  bool operator==(const DoomVerdict&) const = default;
};

class DoomDetector {
 public:
  // Observations kept.
  static constexpr size_t kWindow = 6;

  // Adds one finished call of step `step` (name and the hashes of its
  // arguments and of its result) and judges the window.
  DoomVerdict Record(std::string name, std::string args_hash, std::string result_hash, int step);
  // A copy of the window, oldest first.
  std::vector<ObsInfo> Obs() const;

 private:
  struct Observation {
    ObsInfo info;
    int step = 0;
  };
  int OscillationCountLocked() const;

  mutable std::mutex mu_;
  std::deque<Observation> turns_;  // guarded by mu_
};

// The MD5 digest of `text` as 32 lowercase hexadecimal digits.
std::string DoomHash(std::string_view text);

}  // namespace quorel::agent
