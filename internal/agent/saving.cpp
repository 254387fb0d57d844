// Saving a session without holding up the turn, remembering answers in the
// answer cache, and collected (non-streamed) turns.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/call_errors.h"
#include "internal/agent/loop_options.h"
#include "internal/agent/session_save_copy.h"
#include "internal/base/log.h"
#include "internal/cache/ssm_cache.h"
#include "internal/persist/queue.h"
#include "internal/session/session_store.h"

namespace quorel::agent {

void Agent::EnqueueSave(const session::Session& live) {
  session::SessionStore& store = *cfg_.session_store;
  if (persist_ == nullptr) {
    try {
      if (base::Result<> r = store.SaveSession(base::Context::Background(), live); !r) {
        base::Log("agent", "save session: {}", r.error());
      }
    } catch (const std::exception& e) {
      base::Log("agent", "save session: {}", e.what());
    }
    return;
  }
  // The copy carries the session as it is now; later appends do not reach it.
  std::shared_ptr<SessionSaveCopy> copy = SaveCopyFor(live.id);
  copy->Update(live);
  persist::Op op;
  op.key = live.id;
  // Writes the newest state handed over, this op's or a later one's (whose
  // op replaces this one while it waits, or writes the same state again).
  op.apply = [&store, copy]() -> base::Result<> {
    session::Session& s = copy->Take();
    const base::Context bg = base::Context::Background();
    // Keep a mode the user changed while the turn ran.
    if (auto* modes = dynamic_cast<session::SessionModeReader*>(&store)) {
      base::Result<session::Mode> stored = modes->SessionMode(bg, s.id);
      if (stored && !stored->empty()) s.mode = *stored;
    }
    return store.SaveSession(bg, s);
  };
  persist_->Enqueue(std::move(op));
}

std::shared_ptr<SessionSaveCopy> Agent::SaveCopyFor(const std::string& session_id) {
  std::shared_ptr<SessionSaveCopy> evicted;  // released outside the lock
  std::lock_guard lock(save_copies_mu_);
  std::shared_ptr<SessionSaveCopy>& copy = save_copies_[session_id];
  if (copy == nullptr) {
    // Bounded: each holds copies of a whole history. One dropped early (a
    // turn that ended elsewhere) only costs its next save a full copy.
    if (save_copies_.size() > kMaxSaveCopies) {
      for (auto it = save_copies_.begin(); it != save_copies_.end(); ++it) {
        if (it->first != session_id) {
          evicted = std::move(it->second);
          save_copies_.erase(it);
          break;
        }
      }
    }
    copy = std::make_shared<SessionSaveCopy>();
  }
  return copy;
}

void Agent::ForgetSaveCopy(const std::string& session_id) {
  std::shared_ptr<SessionSaveCopy> gone;  // released outside the lock
  std::lock_guard lock(save_copies_mu_);
  if (auto it = save_copies_.find(session_id); it != save_copies_.end()) {
    gone = std::move(it->second);
    save_copies_.erase(it);
  }
}

void Agent::MaybeCacheAnswer(const base::Context& ctx, const session::Session& session,
                             std::string_view answer, std::string_view model) {
  if (cache_ == nullptr || answer.empty()) return;
  std::string question;
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role == "user") {
      question = it->content;
      break;
    }
  }
  base::Result<cache::Entry> stored = cache_->Store(ctx, question, answer, model, 0, 0);
  if (!stored) base::Log("agent", "cache store: {}", stored.error());
}

base::Result<ChatResult> Agent::Chat(const base::Context& ctx, std::string_view session_id,
                                     std::string_view message, std::string_view model) {
  return ChatWithImages(ctx, session_id, message, model, {});
}

base::Result<ChatResult> Agent::ChatWithImages(const base::Context& ctx,
                                               std::string_view session_id,
                                               std::string_view message, std::string_view model,
                                               std::vector<provider::MessageImage> images) {
  LoopOptions lo;
  lo.model = std::string(model);
  lo.streaming = false;
  lo.images = std::move(images);
  QUOREL_ASSIGN_OR_RETURN(std::shared_ptr<ResultChan> out,
                          StartTurn(ctx, session_id, message, model, std::move(lo)));
  ChatResult result;
  result.done = true;
  // The turn always closes its stream, also when ctx ends, so read with a
  // context of our own: the collector never leaves the turn blocked on a full stream.
  for (;;) {
    base::Result<StreamResult> item = out->Recv(base::Context::Background());
    if (!item) break;
    StreamResult& r = *item;
    if (!r.delta.empty()) {
      result.message.content += r.delta;
    } else if (r.thinking) {
      continue;
    } else if (!r.tool_calls.empty()) {
      for (provider::ToolCall& c : r.tool_calls) result.tool_calls.push_back(std::move(c));
      result.done = false;
    } else if (r.usage && (r.usage->input_tokens > 0 || r.usage->output_tokens > 0)) {
      result.usage.input_tokens += r.usage->TotalInput();
      result.usage.output_tokens += r.usage->output_tokens;
    } else if (!r.error.empty()) {
      // Drain the rest in the background of this call: the turn ends by itself.
      while (out->Recv(base::Context::Background())) {
      }
      if (r.code == kCodeCallDeadline) return CallDeadlineError(r.error);
      return base::Fail("agent: {}", r.error);
    } else if (r.done) {
      result.done = true;
    }
  }
  result.message.role = "assistant";
  return result;
}

}  // namespace quorel::agent
