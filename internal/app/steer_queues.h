#pragma once
// The steering queue and the step-skip queue: what the user adds to a running
// turn, held per session until the agent's turn thread drains it at a step
// boundary. Thread-safe; each queue has its own lock, held only for the table
// operation.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::app {

// The reason stored when the user gives none.
inline constexpr std::string_view kDefaultSkipReason = "остановлен человеком";

class SteerQueue {
 public:
  // Appends the text (untrimmed) to the session's list.
  void Push(std::string_view session_id, std::string text);
  // Takes the session's texts in arrival order; none when empty.
  std::vector<std::string> Drain(std::string_view session_id);
  // Puts texts taken by Drain but never delivered back in front of the
  // session's queue, keeping their order ahead of texts pushed meanwhile.
  void Return(std::string_view session_id, std::vector<std::string> texts);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> texts_;  // guarded by mu_
};

class SkipQueue {
 public:
  // Marks the step; a blank reason stores kDefaultSkipReason. A second mark
  // replaces the reason.
  void Mark(std::string_view session_id, std::string_view step_id, std::string_view reason);
  // Takes the session's marks (step id → reason); none when empty.
  std::map<std::string, std::string> Drain(std::string_view session_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> marks_;  // guarded by mu_
};

}  // namespace quorel::app
