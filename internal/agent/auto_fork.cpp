// Auto-fork: on the first step of a turn, a session whose stored history has
// grown past its share of the context window, but whose compacted history is
// back under it, continues in a new child session holding the compacted list.

#include <optional>

#include "internal/agent/agent.h"
#include "internal/agent/compaction.h"
#include "internal/agent/context_budget.h"
#include "internal/agent/loop_state.h"
#include "internal/agent/result_send.h"
#include "internal/base/random.h"
#include "internal/session/session_store.h"

namespace quorel::agent {
namespace {

constexpr int64_t kForkWindowDefault = 1'000'000;
constexpr double kForkShareDefault = 0.6;
constexpr std::string_view kForkMarker = "[продолжено в новой сессии — авто-форк]";

}  // namespace

int64_t Agent::AutoForkThresholdTokens() const {
  const int64_t window = cfg_.context_window > 0 ? cfg_.context_window : kForkWindowDefault;
  const double share = cfg_.auto_fork_threshold > 0 ? cfg_.auto_fork_threshold : kForkShareDefault;
  return static_cast<int64_t>(share * static_cast<double>(window));
}

std::optional<Compaction> Agent::MaybeAutoFork(const base::Context& ctx, session::Session& session,
                                               const std::shared_ptr<LiveLoopState>& ls,
                                               uint64_t generation, ResultChan& out) {
  const int64_t threshold = AutoForkThresholdTokens();
  if (EstimateMessagesTokens(session.messages) <= threshold) return std::nullopt;
  Compaction compacted = compactor_->Compact(session.id, session.messages, session.sent_len);
  if (Prefs().auto_fork == "off") return compacted;
  if (EstimateMessagesTokens(compacted.messages) >= threshold) return compacted;

  const base::WallTime now = clock_->Now();
  session::Session child;
  child.id = base::NewUuid();
  child.name = session.name + " ⟳";
  child.messages = compacted.messages;
  child.model = session.model;
  child.mode = session.mode;
  child.parent_id = session.id;
  child.created_at = child.updated_at = now;
  if (base::Result<> saved = cfg_.session_store->SaveSession(ctx, child); !saved) {
    TraceEvent(session.id, "error", {{"error", saved.error().Wrap("autofork: save child").What()}});
    SafeSend(out, ctx, NoticeResult("Продолжить в новой сессии не удалось — работаю в текущей."));
    return compacted;
  }
  const std::string parent_id = session.id;
  provider::Message marker;
  marker.role = "assistant";
  marker.content = std::string(kForkMarker);
  session.messages.push_back(std::move(marker));
  session.updated_at = now;
  EnqueueSave(session);

  {
    std::lock_guard lock(stream_mu_);
    if (auto it = active_streams_.find(parent_id);
        it != active_streams_.end() && it->second.generation == generation) {
      StreamEntry entry = std::move(it->second);
      active_streams_.erase(it);
      active_streams_[child.id] = std::move(entry);
    }
  }
  {
    std::lock_guard lock(loop_mu_);
    if (auto it = loop_states_.find(parent_id); it != loop_states_.end() && it->second == ls) {
      std::shared_ptr<LiveLoopState> moved = std::move(it->second);
      loop_states_.erase(it);
      loop_states_[child.id] = std::move(moved);
    }
  }
  ls->SetSessionID(child.id);

  StreamResult fork;
  fork.fork = ForkInfo{.session_id = child.id, .parent_id = parent_id, .name = child.name};
  SafeSend(out, ctx, std::move(fork));
  SafeSend(out, ctx, NoticeResult("Контекст продолжен в новой сессии (авто-форк)."));
  TraceEvent(parent_id, "session_fork",
             {{"child_id", child.id}, {"parent_messages", compacted.messages.size()}});
  session = std::move(child);
  return compacted;
}

}  // namespace quorel::agent
