/*
 * Keeps what is added for a session until a Drain takes it all at once. Drain moves the session's
 * entry out and erases it under the lock, so nothing is handed out twice and drained sessions
 * leave no empty entries. Return is the way back for texts that were drained but not delivered.
 */
#include "internal/app/steer_queues.h"

#include <iterator>
#include <utility>

#include "internal/base/text.h"

namespace quorel::app {

void SteerQueue::Push(std::string_view session_id, std::string text) {
  std::lock_guard lock(mu_);
  texts_[std::string(session_id)].push_back(std::move(text));
}

std::vector<std::string> SteerQueue::Drain(std::string_view session_id) {
  if (session_id.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = texts_.find(session_id);
  if (it == texts_.end()) return {};
  std::vector<std::string> out = std::move(it->second);
  texts_.erase(it);
  return out;
}

void SteerQueue::Return(std::string_view session_id, std::vector<std::string> texts) {
  if (session_id.empty() || texts.empty()) return;
  std::lock_guard lock(mu_);
  std::vector<std::string>& queued = texts_[std::string(session_id)];
  // With a and b returned while c is queued, `texts` becomes a, b, c and replaces the queue.
  texts.insert(texts.end(), std::make_move_iterator(queued.begin()),
               std::make_move_iterator(queued.end()));
  queued = std::move(texts);
}

void SkipQueue::Mark(std::string_view session_id, std::string_view step_id,
                     std::string_view reason) {
  // Trimming only decides whether the reason is blank; otherwise it is stored with its spaces.
  std::string stored(base::TrimSpace(reason).empty() ? kDefaultSkipReason : reason);
  std::lock_guard lock(mu_);
  marks_[std::string(session_id)][std::string(step_id)] = std::move(stored);
}

std::map<std::string, std::string> SkipQueue::Drain(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = marks_.find(session_id);
  if (it == marks_.end() || it->second.empty()) return {};
  std::map<std::string, std::string> out = std::move(it->second);
  marks_.erase(it);
  return out;
}

}  // namespace quorel::app
