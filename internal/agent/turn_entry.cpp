// The entry of a turn: registration in the table of running turns, the
// session load, the prompt hooks, the choice of model, the answer cache and
// the start of the turn thread.

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/loop_options.h"
#include "internal/agent/result_send.h"
#include "internal/agent/session_namer.h"
#include "internal/agent/turn_hooks.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/cache/ssm_cache.h"
#include "internal/persist/queue.h"
#include "internal/provider/provider.h"
#include "internal/provider/vision.h"
#include "internal/session/session_store.h"
#include "internal/trace/writer.h"

namespace quorel::agent {
namespace {

// Takes a user message from the call to a running turn. ChatStream folds the options into
// LoopOptions, and StartTurn registers the turn, loads the session, lets the hooks and the model
// choice act, then hands the work to a spawned thread that either replays a cached answer or
// enters RunLoop. The table active_streams_, guarded by stream_mu_, holds one entry per session;
// the generation number in it tells a turn from the newer one that replaced it. Results reach the
// caller through a shared channel, which the spawned thread closes last.
constexpr std::string_view kInterruptedMarker =
    "[previous turn was interrupted — no response produced]";
// Shorter messages are never looked up in the answer cache.
constexpr size_t kMinCachedMessageBytes = 8;

provider::Message TextMessage(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Counts and cuts by runes, so a multi-byte character is not split. A text of 80 runes is logged
// whole; one of 81 becomes its first 80 runes and three dots.
std::string ShortForLog(std::string_view text) {
  if (base::CountRunes(text) <= 80) return std::string(text);
  return base::TruncateRunes(text, 80) + "...";
}

}  // namespace

// Applies the options in the order given, so a later one that sets the same field wins, and skips
// empty ones. lo.model keeps the caller's wish as it came, while StartTurn works out the model
// really used.
base::Result<std::shared_ptr<ResultChan>> Agent::ChatStream(
    const base::Context& ctx, std::string_view session_id, std::string_view message,
    std::string_view model, const std::vector<StreamOption>& options) {
  StreamOptions so;
  for (const StreamOption& option : options) {
    if (option) option(so);
  }
  LoopOptions lo;
  lo.model = std::string(model);
  lo.mode_override = so.mode_override;
  lo.intent = so.intent;
  lo.display_mode = so.display_mode;
  lo.max_turns = so.max_turns;
  lo.streaming = true;
  lo.images = std::move(so.images);
  return StartTurn(ctx, session_id, message, model, std::move(lo));
}

// Erases the entry only while it still belongs to this turn. If turn 7 was replaced by turn 8, a
// late release for 7 finds generation 8 and leaves it, so the newer turn stays registered and can
// be cancelled.
void Agent::ReleaseStream(std::string_view session_id, uint64_t generation) {
  std::lock_guard lock(stream_mu_);
  auto it = active_streams_.find(session_id);
  if (it != active_streams_.end() && it->second.generation == generation) {
    active_streams_.erase(it);
  }
}

// Finds the entry by generation instead of by session and returns the session it was filed under.
// An empty result means the turn no longer owns an entry, for example because a newer turn of the
// session has overwritten it.
std::optional<std::string> Agent::ReleaseGeneration(uint64_t generation) {
  std::optional<std::string> found;
  std::lock_guard lock(stream_mu_);
  for (auto it = active_streams_.begin(); it != active_streams_.end();) {
    if (it->second.generation == generation) {
      found = it->first;
      it = active_streams_.erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

// Failures before the thread starts are returned as errors and leave no registration behind.
// Whatever happens later, and a prompt blocked by a hook, is reported through the returned
// channel.
base::Result<std::shared_ptr<ResultChan>> Agent::StartTurn(const base::Context& ctx,
                                                           std::string_view session_id,
                                                           std::string_view message_in,
                                                           std::string_view model_in,
                                                           LoopOptions opts) {
  // A cheap early refusal; the check that counts is repeated under stream_mu_, where it cannot
  // slip past Close.
  if (closed_.load()) return base::Fail(base::kUnavailable, "agent: closed");
  ReapTurnThreads();
  auto out = std::make_shared<ResultChan>(kResultCapacity);
  const std::string sid(session_id);

  uint64_t generation = 0;
  base::Context turn_ctx = ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(stream_mu_);
    // Close cancels what it finds registered after setting closed_.
    if (closed_.load()) return base::Fail(base::kUnavailable, "agent: closed");
    // Taken under the lock, so two turns starting together get different numbers.
    generation = ++stream_gen_;
    // The older turn is told to stop but not waited for. Its entry is overwritten below, so its
    // own release will later find a foreign generation and do nothing.
    if (auto it = active_streams_.find(sid); it != active_streams_.end() && it->second.cancel) {
      it->second.cancel();
    }
    // A zero or negative turn_timeout selects the default limit instead of ending the turn at
    // once.
    const base::Duration limit =
        cfg_.turn_timeout > base::Duration::zero() ? cfg_.turn_timeout : kDefaultTurnTimeout;
    // Derived from ctx, so the turn ends when the caller cancels, when the entry's cancel is
    // called or when the limit passes, whichever comes first.
    std::tie(turn_ctx, cancel) = base::WithTimeout(ctx, limit);
    active_streams_[sid] = StreamEntry{cancel, generation};
  }
  opts.generation = generation;
  // Every way out before the turn thread owns the registration gives it back.
  auto release = [&] {
    cancel();
    ReleaseStream(sid, generation);
  };

  try {
    // Comes before the load so that saves queued by an earlier turn are in the store when the
    // session is read. The outcome is ignored: the load goes ahead either way.
    if (persist_ != nullptr) (void)persist_->Barrier(ctx);

    const auto load_start = std::chrono::steady_clock::now();
    base::Result<session::Session> loaded = cfg_.session_store->GetSession(ctx, sid);
    if (!loaded) {
      release();
      return base::Error::WithCause(fmt::format("session: {}", loaded.error().What()),
                                    loaded.error());
    }
    session::Session session = std::move(*loaded);
    // The id is used below for tracing, saving and cleanup, so a session that comes without one
    // gets the requested id.
    if (session.id.empty()) session.id = sid;
    TraceEvent(session.id, "session_load",
               {{"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - load_start)
                                    .count()},
                {"messages", session.messages.size()}});

    std::string message(message_in);
    if (turn_hooks_->Enabled()) {
      // Runs under turn_ctx, so the time the hooks take counts against the turn's limit. The last
      // argument is true for a session without messages.
      PromptHookResult hooked =
          turn_hooks_->RunPromptHooks(turn_ctx, sid, message, session.messages.empty());
      if (!hooked.block_reason.empty()) {
        release();
        // Sends on ctx because release has already cancelled turn_ctx. The session is neither
        // changed nor saved, so the blocked prompt leaves no message in it.
        const bool started = Spawn([out, ctx, reason = std::move(hooked.block_reason)] {
          SafeSend(*out, ctx, ErrorResult("prompt blocked by a UserPromptSubmit hook: " + reason));
          SafeSend(*out, ctx, DoneResult());
          out->Close();
        });
        if (!started) return base::Fail(base::kUnavailable, "agent: closed");
        return out;
      }
      // From here on the hooks' text replaces the caller's: it is looked up in the cache, used for
      // naming, and stored.
      message = std::move(hooked.message);
    }

    // The model: the caller's, the session's, else the active provider's default.
    std::shared_ptr<provider::Provider> active = Provider();
    std::string model(model_in);
    if (model.empty()) model = session.model;
    if (model.empty()) model = active->DefaultModel();
    // A provider that does not implement ModelServer skips this check and gets the model name as
    // it is.
    if (auto* server = dynamic_cast<provider::ModelServer*>(active.get());
        server != nullptr && !server->CanServeModel(model)) {
      const std::string replacement = active->DefaultModel();
      base::Log("agent", "model {} не доступна у активного провайдера {} — fallback на {}",
                base::Quote(model), base::Quote(active->Name()), base::Quote(replacement));
      // This goes into the channel before the caller holds it, so it precedes everything the turn
      // thread sends.
      SafeSend(*out, ctx,
               NoticeResult(fmt::format("Модель {} не обслуживается активным провайдером {}. "
                                        "Веду этот ход на {} — выберите модель заново, чтобы "
                                        "сменить.",
                                        model, active->Name(), replacement)));
      model = replacement;
    }
    if (!opts.images.empty() && !provider::SupportsVision(ctx, active.get(), model)) {
      base::Log("agent",
                "модель {} не умеет видеть изображения — {} картинок(и) не отправлены, ход идёт "
                "по тексту",
                base::Quote(model), opts.images.size());
      SafeSend(*out, ctx,
               NoticeResult(fmt::format("Картинка не отправлена модели: {} не умеет видеть "
                                        "изображения. Использую распознанный текст.",
                                        model)));
      // With the images gone, the message may also be answered from the cache below.
      opts.images.clear();
    }

    // Interrupted-turn marker and the name of a fresh session, before the user message.
    auto prepare = [&] {
      if (!session.messages.empty() && session.messages.back().role == "user") {
        session.messages.push_back(TextMessage("assistant", std::string(kInterruptedMarker)));
      }
      if (session.messages.empty()) namer_->NameFreshSession(session, message);
    };

    // The length is in bytes and must exceed 8: "12345678" is not looked up, nine ASCII letters
    // are. A message with images is left out because the lookup sees only its text.
    if (cache_ != nullptr && message.size() > kMinCachedMessageBytes && opts.images.empty()) {
      std::optional<cache::Entry> hit = cache_->Lookup(ctx, message);
      // An entry with an empty response counts as a miss, and the turn goes to the model.
      if (hit && !hit->response.empty()) {
        cache_->Hit(hit->id);
        base::Log("agent", "cache HIT ({} hits) for {}", hit->hit_count,
                  base::Quote(ShortForLog(message)));
        prepare();
        session.messages.push_back(TextMessage("user", message));
        session.messages.push_back(TextMessage("assistant", hit->response));
        session.updated_at = clock_->Now();
        // Has to come before the closure below, which moves the session away.
        EnqueueSave(session);
        const bool started = Spawn([this, out, ctx, turn_ctx, cancel, generation,
                                    entry = std::move(*hit), session = std::move(session),
                                    model, opts]() mutable {
          try {
            // The replay sends an empty result, the whole text as one delta, the stored token
            // counts and then the end of the turn.
            SafeSend(*out, ctx, StreamResult{});
            SafeSend(*out, ctx, DeltaResult(entry.response));
            StreamResult usage;
            usage.usage =
                provider::Usage{.input_tokens = entry.tokens_in, .output_tokens = entry.tokens_out};
            SafeSend(*out, ctx, std::move(usage));
            StopHookResult stop;
            if (turn_hooks_->Enabled()) stop = turn_hooks_->RunStopHooks(ctx, session.id, false);
            for (std::string& n : stop.notices) SafeSend(*out, ctx, NoticeResult(std::move(n)));
            if (stop.blocked) {
              SafeSend(*out, ctx, NoticeResult("Stop-хук вернул ход в работу: " + stop.reason));
              // The hook's reason is added as a user message marked internal, so the model sees
              // why it must go on. The turn then continues in RunLoop, which takes over sending
              // the end.
              provider::Message m = TextMessage(
                  "user",
                  "[Stop hook] The turn was blocked before it could finish. Address this and "
                  "finish the work:\n" +
                      stop.reason);
              m.internal = true;
              session.messages.push_back(std::move(m));
              session.updated_at = clock_->Now();
              EnqueueSave(session);
              RunLoop(turn_ctx, session, model, *out, 1, opts);
            } else {
              SafeSend(*out, ctx, DoneResult());
            }
          } catch (const std::exception& e) {
            base::Log("agent", "turn failed: {}", e.what());
            SendFinal(*out, ErrorResult(fmt::format("internal error: {}", e.what())));
          } catch (...) {
            SendFinal(*out, ErrorResult("internal error"));
          }
          // The registration goes before the channel is closed, so a reader that has seen the end
          // of the stream no longer finds this turn active.
          ReleaseGeneration(generation);
          ForgetSaveCopy(session.id);
          cancel();
          out->Close();
        });
        // The closure has taken the session by now; release works from sid, which is a separate
        // copy.
        if (!started) {
          release();
          return base::Fail(base::kUnavailable, "agent: closed");
        }
        return out;
      }
    }

    prepare();
    provider::Message user = TextMessage("user", message);
    // Copied, not moved, because opts goes on to RunLoop with its images.
    user.images = opts.images;
    session.messages.push_back(std::move(user));
    session.updated_at = clock_->Now();
    // Saved before the model is asked. If the turn dies without an answer, the store ends with a
    // user message, which is what prepare looks for next time.
    EnqueueSave(session);

    // StartTurn returns while this runs, so the closure owns the session and options, and shares
    // the channel with the caller.
    const bool started = Spawn([this, out, turn_ctx, cancel, generation,
                                session = std::move(session), model,
                                opts = std::move(opts)]() mutable {
      try {
        RunLoop(turn_ctx, session, model, *out, 0, opts);
      } catch (const std::exception& e) {
        base::Log("agent", "turn of session {} failed: {}", session.id, e.what());
        SendFinal(*out, ErrorResult(fmt::format("internal error: {}", e.what())));
      } catch (...) {
        base::Log("agent", "turn of session {} failed", session.id);
        SendFinal(*out, ErrorResult("internal error"));
      }
      // A turn that a newer one replaced leaves its steering to that turn.
      if (std::optional<std::string> sid = ReleaseGeneration(generation)) {
        ReportLeftoverSteers(*sid, *out);
      }
      // The session's trace file is not held open between its turns.
      if (trace_ != nullptr) trace_->Release(session.id);
      ForgetSaveCopy(session.id);
      cancel();
      out->Close();
    });
    if (!started) {
      release();
      return base::Fail(base::kUnavailable, "agent: closed");
    }
    return out;
  } catch (const std::exception& e) {
    // Catches what the store, the hooks, the provider or the cache throw after registration, so
    // the session does not stay marked as active.
    release();
    return base::Fail(base::kInternal, "agent: {}", e.what());
  } catch (...) {
    release();
    return base::Fail(base::kInternal, "agent: turn could not start");
  }
}

}  // namespace quorel::agent
