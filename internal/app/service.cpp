/*
 * Carries out the application's operations on sessions, chat turns, steering, diagnostics,
 * feedback and statistics, mostly by checking the request and passing it to the session store, the
 * agent or a diagnostics part. Many failures become an HTTPError with a status chosen here.
 * Optional parts are held as pointers that may be null, and the methods branch on that. Diagnostic
 * entries go through a pipeline to the ring and the capture store, and from the outbox to a
 * replaceable sender guarded by its own mutex. Shutdown follows that path: pipeline, then sender,
 * then findings registry.
 */
#include "internal/app/service.h"

#include "internal/app/stats.h"
#include "internal/tools/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "internal/agent/rules_seed.h"
#include "internal/app/http_error.h"
#include "internal/app/stats.h"
#include "internal/app/trust.h"
#include "internal/apppaths/apppaths.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/checkpoint/store.h"
#include "internal/diag/admin.h"
#include "internal/diag/client_id.h"
#include "internal/diag/crash.h"
#include "internal/persist/queue.h"
#include "internal/provider/registry.h"
#include "internal/session/random_name.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/tools/registry.h"

namespace quorel::app {
namespace {

constexpr std::string_view kModes[] = {"auto", "edit", "plan", "bypass", "manual"};
// Long enough for the sender's two posts with their timeouts and the pause
// between them.
constexpr base::Duration kReportDeliveryWait = std::chrono::seconds(20);

bool AllowedMode(std::string_view mode) {
  for (std::string_view m : kModes) {
    if (m == mode) return true;
  }
  return false;
}

base::Error ModeRefused(std::string_view mode) {
  return HTTPError(403, fmt::format("mode {} not allowed over HTTP (bypass is operator-only)",
                                    base::Quote(mode)));
}

// Passes the store's own text on to the client with status 500; used where no more exact status
// applies.
base::Error StoreError(const base::Error& e) { return HTTPError(500, e.What()); }

// Two different sentinels mean a missing session here, and both become 404. Anything else is a
// store failure and stays 500, so a damaged or unreadable session is not reported as absent.
base::Error StrictLoadError(const base::Error& e) {
  if (e.Is(session::kSessionNotFound) || e.Is(base::kNotFound)) {
    return HTTPError(404, "session not found");
  }
  return StoreError(e);
}

// Rounds to the nearest multiple of `unit`: 3.14159 with 0.01 gives 314.159, then 314, then 3.14.
// `unit` must not be zero.
double RoundTo(double v, double unit) { return std::round(v / unit) * unit; }

// A feedback text as one line: at most 400 characters (then "…"), every run
// of white space one space.
std::string FeedbackText(std::string_view trimmed) {
  // The cut comes before the white space is folded, so the 400 counts characters of the text as
  // received; a text with many runs of blanks ends up shorter than 400.
  std::string cut;
  size_t chars = 0;
  size_t i = 0;
  while (i < trimmed.size() && chars < 400) {
    size_t n = 1;
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    // The lead byte of a UTF-8 sequence gives its length, so the cut falls between characters and
    // not inside one. A byte below 0xC0, ASCII or a stray continuation byte, counts as one
    // character.
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    // A sequence broken off at the end of the text may announce more bytes than are left. Without
    // this bound `i` would pass the end of the text.
    n = std::min(n, trimmed.size() - i);
    cut.append(trimmed.substr(i, n));
    i += n;
    ++chars;
  }
  // Bytes are left over only when the loop stopped at 400 characters: a text of 401 letters gets
  // the mark, one of exactly 400 does not.
  if (i < trimmed.size()) cut += "…";
  std::string out;
  bool space = false;
  for (char ch : cut) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      space = true;
      continue;
    }
    // A space is written only when a visible character follows, so "a \n b" becomes "a b" and
    // white space at either end leaves nothing behind.
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(ch);
  }
  return out;
}

}  // namespace

// The provider registry is the configured one, else the agent's, else none; without an agent the
// fallback provider is an empty function. state_dir_ always gets a value, by default the
// application folder, but the findings registry, capture store, outbox and sender are built only
// when the configuration names a state folder. The raw pointers taken from the configuration are
// borrowed and must outlive the service.
Service::Service(ServiceConfig cfg)
    : agent_(cfg.agent),
      sessions_(cfg.sessions),
      doc_provider_(std::move(cfg.doc_provider)),
      checkpoints_(cfg.checkpoints),
      pdf_module_(std::move(cfg.pdf_module)),
      web_dir_(std::move(cfg.web_dir)),
      limits_(std::move(cfg.limits)),
      state_dir_(cfg.state_dir.empty() ? apppaths::Dir() : cfg.state_dir),
      engines_(std::move(cfg.engines)),
      local_vision_(std::move(cfg.local_vision)),
      settings_(
          cfg.sessions,
          cfg.providers != nullptr ? cfg.providers
          : cfg.agent != nullptr   ? cfg.agent->Providers()
                                   : nullptr,
          cfg.agent == nullptr ? ProviderSettings::FallbackProvider()
                               : [agent = cfg.agent] { return agent->OwnProvider(); },
          cfg.deepseek_url),
      opencode_(cfg.sessions),
      slash_(BuildSlashCommands()),
      clock_(cfg.clock != nullptr ? *cfg.clock : base::SystemClock::Get()) {
  std::tie(life_ctx_, end_life_) = base::WithCancel(base::Context::Background());
  // The composition root names the workspace's state folder; only then is a
  // rules guide seeded there.
  if (!cfg.state_dir.empty()) {
    // A failed seed is logged and start-up goes on, since the guide is not needed for the service
    // to work.
    if (base::Result<> seeded = agent::EnsureRulesSeed(cfg.state_dir); !seeded) {
      base::Log("rules", "seed .quorel/rules.md: {}", seeded.error().What());
    }
    registry_ = std::make_unique<findings::Store>(
        findings::Store::Options{.dir = cfg.state_dir, .clock = &clock_});
    // Loaded before the capture store and the sender get a pointer to it, so neither can see the
    // registry before its saved entries were read.
    registry_->Load();
    diag::LoopSource loops;
    if (agent_ != nullptr) {
      // Holds the agent's bare pointer, not the service, so the agent has to live as long as the
      // capture store. Without an agent `loops` stays empty.
      loops = [agent = agent_](std::string_view session_id) {
        return agent->LoopState(session_id);
      };
    }
    capture_ = std::make_unique<diag::CaptureStore>(
        diag::CaptureStore::Options{.errors_dir = state_dir_ / "errors",
                                    .registry = registry_.get(),
                                    .clock = &clock_,
                                    .loops = std::move(loops)});
  }
  if (registry_ != nullptr) {
    // The outbox looks in the same "errors" folder the capture store writes to; that shared folder
    // is how a captured artifact reaches the sender. Both paths have to change together.
    outbox_ = std::make_unique<diag::Outbox>(state_dir_ / "errors", state_dir_ / "diag-sent");
    // Artifacts and marks past the sender's window go, so the folders stay bounded.
    outbox_->RemoveExpired(clock_.Now());
    // Must follow the creation of outbox_ and registry_: BuildDiagSender returns null without the
    // first and hands the sender a pointer to the second.
    SetSender(BuildDiagSender());
  }
  // Built even without a state folder; `capture` is then null and the ring is still there. The
  // wake callback goes through WakeSender rather than holding a sender, so it keeps working after
  // ReloadDiagSender has replaced the sender.
  pipeline_ =
      std::make_unique<diag::Pipeline>(diag::Pipeline::Options{.ring = &ring_,
                                                               .capture = capture_.get(),
                                                               .wake = [this] { WakeSender(); },
                                                               .clock = &clock_});
}

// Repeats the first steps of Close, for an owner that never called it; after an explicit Close
// they run a second time, so each has to bear being repeated. The pipeline goes first because its
// callback uses this object. The result of the registry's last save can be had only from Close.
Service::~Service() {
  end_life_();
  pipeline_->Close();
  SetSender(nullptr);
}

base::Result<> Service::Close() {
  end_life_();
  // What was pushed is captured before the registry's last save.
  pipeline_->Close();
  // The sender reads the registry's entries through a bare pointer, so it is closed before the
  // registry is.
  SetSender(nullptr);
  diag::CrashGate::Get().Release();
  if (registry_ != nullptr) return registry_->Close();
  return base::Ok();
}

namespace {

// The common answer of the registry and backlog methods when no state folder was configured. It is
// a plain kUnavailable error without an HTTP status, so the caller has to map it.
base::Error NoRegistry() {
  return base::Error(base::kUnavailable, "книга находок недоступна: нет папки состояния");
}

}  // namespace

base::Result<std::vector<findings::RegistryEntry>> Service::RegistryEntries() const {
  if (registry_ == nullptr) return std::unexpected(NoRegistry());
  return registry_->Entries();
}

base::Result<findings::StorageState> Service::RegistryStorage() const {
  if (registry_ == nullptr) return std::unexpected(NoRegistry());
  return registry_->State();
}

base::Result<findings::RegistryEntry> Service::RegistryAdd(findings::RegistryEntry entry) {
  if (registry_ == nullptr) return std::unexpected(NoRegistry());
  return registry_->AddEntry(std::move(entry));
}

base::Result<std::optional<findings::RegistryEntry>> Service::RegistryUpdate(
    std::string_view address, std::string_view source, const findings::RegistryPatch& patch) {
  if (registry_ == nullptr) return std::unexpected(NoRegistry());
  return registry_->UpdateEntry(address, source, patch);
}

base::Result<std::optional<findings::RegistryEntry>> Service::RegistryDelete(
    std::string_view address, std::string_view source, bool force) {
  if (registry_ == nullptr) return std::unexpected(NoRegistry());
  return registry_->DeleteEntry(address, source, force);
}

base::Result<std::vector<findings::BacklogItem>> Service::BacklogItems() const {
  if (registry_ == nullptr) return std::unexpected(NoRegistry());
  return registry_->Backlog();
}

base::Result<findings::BacklogItem> Service::BacklogAdd(findings::BacklogItem item) {
  if (registry_ == nullptr) return std::unexpected(NoRegistry());
  return registry_->AddBacklog(std::move(item));
}

base::Result<std::optional<findings::BacklogItem>> Service::BacklogUpdate(
    std::string_view id, const findings::BacklogPatch& patch) {
  if (registry_ == nullptr) return std::unexpected(NoRegistry());
  return registry_->UpdateBacklog(id, patch);
}

std::shared_ptr<provider::Provider> Service::ActiveProvider() const {
  return settings_.ActiveProvider();
}

// ---- Sessions ----

base::Result<std::vector<session::SessionSummary>> Service::ListSessions(const base::Context& ctx,
                                                                         bool archived) {
  // Archived and live sessions are separate lists; `archived` picks one and does not add to the
  // other.
  auto list = archived ? sessions_->ListArchivedSessions(ctx) : sessions_->ListSessions(ctx);
  if (!list) return StoreError(list.error());
  return std::move(*list);
}

base::Result<session::Session> Service::CreateSession(const base::Context& ctx,
                                                      std::string_view mode) {
  // An empty mode is not refused: it means the caller made no choice and becomes "auto" below. The
  // check comes before anything is created.
  if (!mode.empty() && !AllowedMode(mode)) return ModeRefused(mode);
  session::Session s;
  s.id = base::NewUuid();
  s.name = session::RandomSessionName();
  // With no provider at all the model stays empty and the session is still created.
  if (auto p = ActiveProvider()) s.model = p->DefaultModel();
  s.mode = mode.empty() ? std::string("auto") : std::string(mode);
  s.created_at = s.updated_at = base::SystemClock::Get().Now();
  if (auto r = sessions_->SaveSession(ctx, s); !r) return StoreError(r.error());
  return s;
}

base::Result<session::Session> Service::GetSession(const base::Context& ctx, std::string_view id) {
  auto s = sessions_->GetSessionStrict(ctx, id);
  if (!s) return StrictLoadError(s.error());
  return std::move(*s);
}

base::Result<session::Session> Service::PatchSession(const base::Context& ctx, std::string_view id,
                                                     const nlohmann::json& updates) {
  // Loads the whole session, changes the copy and saves it whole. A missing session ends here with
  // 404.
  QUOREL_ASSIGN_OR_RETURN(session::Session s, GetSession(ctx, id));
  // Finds a string field of the update. A body that is no object, a missing key and a value of
  // another type all give null, so {"name": 5} leaves the name as it was instead of failing. The
  // pointer leads into `updates` and is valid only as long as that is.
  auto text = [&](std::string_view key) -> const nlohmann::json* {
    if (!updates.is_object()) return nullptr;
    auto it = updates.find(key);
    return it != updates.end() && it->is_string() ? &*it : nullptr;
  };
  if (const auto* mode = text("mode")) {
    const std::string m = mode->get<std::string>();
    // Refusing here leaves the stored session untouched, because the only save comes after all
    // fields were read.
    if (!AllowedMode(m)) return ModeRefused(m);
    s.mode = m;
  }
  if (const auto* name = text("name")) s.name = name->get<std::string>();
  if (const auto* model = text("model")) s.model = model->get<std::string>();
  // Moves forward even when the update held no known field.
  s.updated_at = base::SystemClock::Get().Now();
  if (auto r = sessions_->SaveSession(ctx, s); !r) return StoreError(r.error());
  return s;
}

base::Result<> Service::DeleteSession(const base::Context& ctx, std::string_view id) {
  // A turn still running would go on saving the session it answers in.
  if (agent_ != nullptr) (void)agent_->CancelSession(id);
  // With a persist queue the delete is queued under the session's id and the barrier then waits
  // for the queue, so it takes its place behind writes queued earlier instead of overtaking them.
  // A non-null queue implies a non-null agent, which is why agent_ is used unchecked inside this
  // branch.
  if (persist::Queue* queue = agent_ != nullptr ? agent_->Persist() : nullptr) {
    session::SqliteSessionStore* store = sessions_;
    // The operation may run on after this request, so it owns a copy of the id instead of the
    // caller's view and uses a background context, which the request's cancellation does not
    // reach.
    queue->Enqueue(persist::Op{.key = std::string(id),
                               .apply = [store, sid = std::string(id)]() -> base::Result<> {
                                 return store->DeleteSession(base::Context::Background(), sid);
                               },
                               .tombstone = true});
    (void)queue->Barrier(ctx);
    agent_->ForgetPurgedSessionFiles(ctx);
    return base::Ok();
  }
  // Without a queue the store is called directly, and its failure reaches the client as 500.
  if (auto r = sessions_->DeleteSession(ctx, id); !r) return StoreError(r.error());
  if (agent_ != nullptr) agent_->ForgetPurgedSessionFiles(ctx);
  return base::Ok();
}

base::Result<> Service::DeleteAllSessions(const base::Context& ctx) {
  if (auto r = sessions_->DeleteAllSessions(ctx); !r) return StoreError(r.error());
  // Reached only when the delete succeeded; after a failure the agent keeps what it knows about
  // the sessions' files.
  if (agent_ != nullptr) agent_->ForgetPurgedSessionFiles(ctx);
  return base::Ok();
}

base::Result<> Service::UndeleteSession(const base::Context& ctx, std::string_view id) {
  auto r = sessions_->RestoreSession(ctx, id);
  if (r) return base::Ok();
  if (r.error().Is(session::kSessionNotFound)) return HTTPError(404, "session not found");
  // The store has no sentinel checked here for a session that was never deleted, so the text of
  // the error decides. Rewording that message in the store would turn this 409 into a 500.
  if (r.error().What().find("is not deleted") != std::string::npos) {
    return HTTPError(409, r.error().What());
  }
  return StoreError(r.error());
}

base::Result<int64_t> Service::UndeleteAllSessions(const base::Context& ctx) {
  auto n = sessions_->RestoreAllSessions(ctx);
  if (!n) return StoreError(n.error());
  return *n;
}

base::Duration Service::UndoWindow() const {
  return sessions_ != nullptr ? sessions_->UndoWindow() : base::Duration::zero();
}

nlohmann::json Service::UndoFields() const {
  // The same window feeds both fields, so the count and the end time agree. The end is rounded
  // down: with a window of 10 s, a call at 12:00:00.7 gives 12:00:10, never a moment after the
  // window has closed.
  const base::Duration window = UndoWindow();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window);
  // Whole seconds: the page counts down in seconds.
  const base::WallTime until = std::chrono::floor<std::chrono::seconds>(
      base::SystemClock::Get().Now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(window));
  return {{"undo_window_seconds", seconds.count()},
          {"undo_until", base::FormatRfc3339(until, base::TimeZone::kLocal)}};
}

base::Result<> Service::ArchiveSession(const base::Context& ctx, std::string_view id) {
  auto r = sessions_->ArchiveSession(ctx, id);
  if (r) return base::Ok();
  // The status rests on the words "not found" in the store's message, so that wording is part of
  // the contract between the two; UnarchiveSession depends on it in the same way.
  const int code = r.error().What().find("not found") != std::string::npos ? 404 : 500;
  return HTTPError(code, r.error().What());
}

base::Result<> Service::UnarchiveSession(const base::Context& ctx, std::string_view id) {
  auto r = sessions_->UnarchiveSession(ctx, id);
  if (r) return base::Ok();
  const int code = r.error().What().find("not found") != std::string::npos ? 404 : 500;
  return HTTPError(code, r.error().What());
}

base::Result<ForkResult> Service::ForkSession(const base::Context& ctx, std::string_view id,
                                              int64_t message_index, std::string_view name) {
  // Loading the parent first gives a clean 404 for an unknown id and the parent's full message
  // count, which is returned beside the fork whatever `message_index` was.
  QUOREL_ASSIGN_OR_RETURN(session::Session parent, GetSession(ctx, id));
  const int64_t count = static_cast<int64_t>(parent.messages.size());
  auto fork = sessions_->ForkSession(ctx, id, message_index, name);
  if (!fork) return StoreError(fork.error());
  return ForkResult{std::move(*fork), count};
}

base::Result<std::vector<checkpoint::Checkpoint>> Service::SessionCheckpoints(
    const base::Context& ctx, std::string_view id) {
  // Listing with checkpoints switched off is an empty list and no error, while RestoreSession
  // answers 400 in that case.
  if (checkpoints_ == nullptr) return std::vector<checkpoint::Checkpoint>{};
  auto list = checkpoints_->List(ctx, id);
  if (!list) return StoreError(list.error());
  return std::move(*list);
}

base::Result<RestoreResult> Service::RestoreSession(const base::Context& ctx, std::string_view id,
                                                    std::string_view turn_id) {
  // Puts the workspace files and the conversation back to a checkpoint. All checks run before the
  // first change; then come the files, the shortened session and last the pruning of checkpoints.
  // If saving the session fails, the pruning is not reached, so the checkpoint is still there for
  // another try.
  if (checkpoints_ == nullptr) return HTTPError(400, "checkpointing disabled");
  auto hold = slots_.Acquire(ctx, id);
  if (!hold) return HTTPError(409, "session has an active stream — stop it before restoring");
  // The slot alone is not enough: ChatStream holds it only while a stream is being started. A
  // stream already running is found by asking the agent, and holding the slot meanwhile keeps a
  // new one from starting through ChatStream.
  if (agent_ != nullptr && agent_->StreamActive(id)) {
    return HTTPError(409, "session has an active stream — stop it before restoring");
  }
  // Waits for queued writes, so the session read below includes them and an older queued save does
  // not land on top of the shortened one.
  if (persist::Queue* queue = agent_ != nullptr ? agent_->Persist() : nullptr)
    (void)queue->Barrier(ctx);
  auto point = checkpoints_->Get(ctx, id, turn_id);
  if (!point) return HTTPError(404, point.error().What());
  QUOREL_ASSIGN_OR_RETURN(session::Session s, GetSession(ctx, id));
  const int64_t count = static_cast<int64_t>(s.messages.size());
  // An index equal to the count is valid and removes nothing. A larger one would make the resize
  // below add empty messages instead of cutting.
  if (point->message_idx < 0 || point->message_idx > count) {
    return HTTPError(400, "checkpoint message index out of range");
  }
  const size_t index = static_cast<size_t>(point->message_idx);
  std::string restored;
  // The message at the index is the first to be cut. If the user wrote it, its text is returned so
  // that it can be offered again. With 6 messages and index 4, message 4 is handed back and
  // messages 0 to 3 stay. The size test covers an index equal to the count, where there is no such
  // message.
  if (index < s.messages.size() && s.messages[index].role == "user") {
    restored = s.messages[index].content;
  }
  if (auto r = checkpoints_->Restore(ctx, id, turn_id); !r) return StoreError(r.error());
  s.messages.resize(index);
  s.updated_at = base::SystemClock::Get().Now();
  if (auto r = sessions_->SaveSession(ctx, s); !r) {
    // The files are already back at the checkpoint; say so rather than
    // leave the user believing nothing happened.
    return HTTPError(500, fmt::format("workspace files were restored to {}, but the session could "
                                      "not be saved: {}",
                                      turn_id, r.error().What()));
  }
  if (auto r = checkpoints_->Prune(ctx, id, point->message_idx); !r) return StoreError(r.error());
  return RestoreResult{std::move(s), std::move(restored), point->turn_id};
}

nlohmann::json Service::LimitsReport() const {
  // Limits given in the configuration win over the agent's; with neither, the report is built from
  // default values.
  if (limits_) return limits_->Report();
  return LimitsFromValues(agent_ != nullptr ? agent_->LimitValues() : AgentLimitValues{}).Report();
}

bool Service::KillSession(std::string_view id) {
  return agent_ != nullptr && agent_->CancelSession(id);
}

nlohmann::json Service::Budget() const {
  // The answer grows in steps: without an agent only "enabled": false, without a daily budget also
  // the two session limits, and the rest only with a daily budget. A reader must not expect the
  // later fields while "enabled" is false.
  nlohmann::json out = {{"enabled", false}};
  if (agent_ == nullptr) return out;
  const AgentLimitValues limits = agent_->LimitValues();
  out["session_token_limit"] = static_cast<int64_t>(limits.session_token_limit);
  out["session_cost_limit"] = limits.session_cost_limit;
  const auto daily = agent_->DailyBudget();
  if (!daily) return out;
  out["enabled"] = true;
  out["spent"] = RoundTo(daily->spent, 0.01);
  out["limit"] = daily->limit;
  // A limit of zero gives 0 percent instead of a division by zero. Spending 1 of 3 gives 33.333
  // and is shown as 33.3.
  out["pct"] = daily->limit > 0 ? RoundTo(daily->spent / daily->limit * 100, 0.1) : 0.0;
  out["over"] = daily->over;
  if (const auto cap = agent_->SpendCap()) {
    out["spend_cap"] = {
        {"enabled", true}, {"spent", cap->spent}, {"limit", cap->limit}, {"over", cap->over}};
  } else {
    out["spend_cap"] = {{"enabled", false}};
  }
  return out;
}

// ---- Chat ----

bool Service::VisionToChatEnabled(const base::Context& ctx) const {
  // Only the exact value "off" forbids sending images; a missing setting or a configuration that
  // could not be read falls through to the next test.
  if (sessions_ != nullptr) {
    if (auto cfg = sessions_->GetConfig(ctx)) {
      auto it = cfg->find("vision_chat_mode");
      if (it != cfg->end() && it->second == "off") return false;
    }
  }
  // Local recognition is the user's promise that images stay on this machine.
  if (engines_ != nullptr) {
    // One of the two functions being local is enough to keep images out of the chat, even if the
    // other is not.
    for (std::string_view function_id : {"ocr", "vision"}) {
      if (engines_->Mode(function_id) == "local") return false;
    }
  }
  return true;
}

AttachmentPlan Service::PlanFiles(const base::Context& ctx, std::string_view text,
                                  const std::vector<FileInfo>& files) const {
  // Without files the text goes through unchanged, and the settings are not read for a plain
  // message.
  if (files.empty()) return AttachmentPlan{.text = std::string(text), .images = {}};
  return PlanAttachments(text, files, VisionToChatEnabled(ctx));
}

base::Result<std::shared_ptr<agent::ResultChan>> Service::ChatStream(
    const base::Context& ctx, std::string_view session_id, std::string_view text,
    std::string_view model, std::vector<agent::StreamOption> options) {
  if (agent_ == nullptr) return HTTPError(500, "agent unavailable");
  // The hold is dropped when this function returns, so it covers the start of the stream and not
  // its whole run. RestoreSession takes the same slot, which keeps a restore and a start for one
  // session apart.
  QUOREL_ASSIGN_OR_RETURN(TurnSlots::Hold hold, slots_.Acquire(ctx, session_id));
  return agent_->ChatStream(ctx, session_id, text, model, options);
}

base::Result<std::shared_ptr<agent::ResultChan>> Service::ChatStreamWithFiles(
    const base::Context& ctx, std::string_view session_id, std::string_view text,
    std::string_view model, const std::vector<FileInfo>& files,
    std::vector<agent::StreamOption> options) {
  // The plan may change the text as well as pick the images, so plan.text and not `text` goes on.
  // `plan` has to live until the call below returns, since the text is passed as a view.
  AttachmentPlan plan = PlanFiles(ctx, text, files);
  if (!plan.images.empty()) options.push_back(agent::WithImages(std::move(plan.images)));
  return ChatStream(ctx, session_id, plan.text, model, std::move(options));
}

base::Result<agent::ChatResult> Service::Chat(const base::Context& ctx, std::string_view session_id,
                                              std::string_view text, std::string_view model) {
  return ChatWithFiles(ctx, session_id, text, model, {});
}

base::Result<agent::ChatResult> Service::ChatWithFiles(const base::Context& ctx,
                                                       std::string_view session_id,
                                                       std::string_view text,
                                                       std::string_view model,
                                                       const std::vector<FileInfo>& files) {
  if (agent_ == nullptr) return HTTPError(500, "agent unavailable");
  AttachmentPlan plan = PlanFiles(ctx, text, files);
  return agent_->ChatWithImages(ctx, session_id, plan.text, model, std::move(plan.images));
}

std::vector<agent::StreamOption> Service::BuildStreamOptions(std::string_view,
                                                             std::string_view display_mode,
                                                             std::string_view intent) const {
  // The session id is not used. Without a session store no option is set at all, and a display
  // mode other than the creative one is left out rather than passed on.
  std::vector<agent::StreamOption> options;
  if (sessions_ == nullptr) return options;
  if (!intent.empty()) options.push_back(agent::WithIntent(std::string(intent)));
  if (display_mode == agent::kDisplayCreative) {
    options.push_back(agent::WithDisplayMode(std::string(display_mode)));
  }
  return options;
}

// ---- Steering ----

bool Service::Steer(std::string_view session_id, std::string_view text) {
  // False means nothing was queued: an empty id, a blank text, or no stream running that could
  // pick it up. The text is queued as written; trimming serves only this test.
  if (session_id.empty() || base::TrimSpace(text).empty() || agent_ == nullptr ||
      !agent_->StreamActive(session_id)) {
    return false;
  }
  steer_q_.Push(session_id, std::string(text));
  return true;
}

SkipOutcome Service::SkipStep(std::string_view session_id, std::string_view step_id,
                              std::string_view reason) {
  // Three outcomes: "no_turn" when an id is empty or no stream runs, "cancelled" when the step was
  // running and was stopped, and "marked" when it was not running and the wish is kept for
  // DrainSkips. Cancelling is tried first, so a step stopped at once leaves no mark behind.
  if (session_id.empty() || step_id.empty() || agent_ == nullptr ||
      !agent_->StreamActive(session_id)) {
    return "no_turn";
  }
  if (agent_->CancelStep(session_id, step_id)) return "cancelled";
  skip_q_.Mark(session_id, step_id, reason);
  return "marked";
}

bool Service::StepRunning(std::string_view session_id, std::string_view step_id) const {
  return agent_ != nullptr && agent_->StepRunning(session_id, step_id);
}

std::vector<std::string> Service::DrainSteers(std::string_view session_id) {
  return steer_q_.Drain(session_id);
}

void Service::ReturnSteers(std::string_view session_id, std::vector<std::string> texts) {
  steer_q_.Return(session_id, std::move(texts));
}

std::map<std::string, std::string> Service::DrainSkips(std::string_view session_id) {
  return skip_q_.Drain(session_id);
}

// ---- Diagnostics ----

void Service::DiagPush(DiagEntry entry) { pipeline_->Push(std::move(entry)); }

void Service::DiagFlush() { pipeline_->Flush(); }

void Service::DiagRingPush(DiagEntry entry) {
  // This way goes straight to the ring and past the pipeline, so the missing time has to be filled
  // in here. A time the caller set is kept.
  if (entry.timestamp == base::WallTime{}) entry.timestamp = clock_.Now();
  ring_.Push(std::move(entry));
}

bool Service::WakeSender() {
  // Works on its own shared pointer, so a sender replaced by another thread at this moment stays
  // alive until Wake returns. The result tells whether there is a sender, not whether anything was
  // delivered.
  std::shared_ptr<diag::Sender> s = SenderFor();
  if (s == nullptr) return false;
  s->Wake();
  return true;
}

std::shared_ptr<diag::Sender> Service::SenderFor() const {
  std::lock_guard lock(sender_mu_);
  return sender_;
}

void Service::SetSender(std::shared_ptr<diag::Sender> next) {
  std::shared_ptr<diag::Sender> previous;
  {
    std::lock_guard lock(sender_mu_);
    previous = std::exchange(sender_, std::move(next));
  }
  // Closed after the lock is released, so a slow close does not block SenderFor and WakeSender,
  // which by then already see the new sender.
  if (previous != nullptr) previous->Close();
}

diag::SettingsPlace Service::DiagPlace() const {
  std::string workspace = agent_ != nullptr ? agent_->Workspace() : std::string();
  // Without an agent, or with an agent that names no workspace, the current folder is used.
  if (workspace.empty()) workspace = ".";
  return {.workspace = workspace, .workspace_trusted = WorkspaceConfigTrusted()};
}

std::shared_ptr<diag::Sender> Service::BuildDiagSender() {
  // Null means delivery is off: no outbox, no usable diagnostics configuration, or no client id.
  // Callers pass the result to SetSender as it is.
  if (outbox_ == nullptr) return nullptr;
  const diag::Resolved r = diag::ResolveDiagConfig(DiagPlace());
  if (!r.ok) return nullptr;
  base::Result<std::string> id = diag::ClientID(state_dir_);
  if (!id) {
    base::Log("diag-send", "client_id: {} — доставка выключена", id.error().What());
    return nullptr;
  }
  outbox_->SetCooldown(r.config.cooldown);
  // Never null here, because the constructor creates the outbox only when there is a registry. The
  // sender keeps this bare pointer, so it has to be closed before the registry goes.
  findings::Store* registry = registry_.get();
  return diag::Sender::Start(
      {.config = r.config, .client_id = *id, .outbox = outbox_.get(), .entries = [registry] {
         return registry->Entries();
       }});
}

void Service::ReloadDiagSender() {
  // One rebuild at a time, the old sender closed before the new one starts,
  // so no artifact is posted by both.
  static std::mutex reload_mu;
  std::lock_guard lock(reload_mu);
  // Two calls on purpose: in SetSender(BuildDiagSender()) alone the argument is evaluated first,
  // and the new sender would start while the old one still ran.
  SetSender(nullptr);
  SetSender(BuildDiagSender());
}

nlohmann::json Service::DiagConfigStatus() const {
  return diag::DiagConfigStatus(DiagPlace(), state_dir_);
}

base::Result<nlohmann::json> Service::DiagConfigExport() const {
  return diag::DiagConfigExport(DiagPlace());
}

base::Result<nlohmann::json> Service::DiagConfigImport(std::string_view code) {
  // The callback lets a successful import take effect at once by rebuilding the sender from the
  // new configuration.
  return diag::DiagConfigImport(DiagPlace(), state_dir_, code, [this] { ReloadDiagSender(); });
}

nlohmann::json Service::DiagProbe() const { return diag::DiagProbe(DiagPlace(), state_dir_); }

void Service::DrainPendingPanic() {
  // Turns a crash report left pending into an ordinary diagnostic entry, so it takes the same way
  // through the pipeline as the others. With no report nothing happens.
  std::optional<diag::CrashReport> report = diag::CrashGate::Get().SweepPending();
  if (!report) return;
  nlohmann::json meta = {{"source", "crash-log"},
                         {"file", std::filesystem::path(report->file).filename().string()},
                         {"bytes", report->bytes}};
  // The crash time is optional: an unset one is left out of the entry instead of appearing as the
  // epoch.
  if (report->at != base::WallTime{}) {
    meta["crashedAt"] = base::FormatRfc3339(
        std::chrono::time_point_cast<std::chrono::seconds>(report->at), base::TimeZone::kUtc);
  }
  DiagPush(DiagEntry{
      .type = "panic", .code = "go_panic", .message = std::move(report->text), .meta = meta});
}

base::Result<diag::IssueResult> Service::ReportIssue(diag::IssueEntry issue) {
  if (registry_ == nullptr || capture_ == nullptr) {
    return base::Fail("модуль фиксации недоступен");
  }
  QUOREL_ASSIGN_OR_RETURN(
      diag::IssueResult r,
      diag::ReportIssue(
          *capture_, ring_, [this] { return WakeSender(); }, std::move(issue), clock_.Now()));
  // A sender can be gone even though delivery was enabled a moment ago, so both are checked.
  // Without one the result goes back as the capture step left it, with no wait.
  std::shared_ptr<diag::Sender> sender = r.delivery_enabled ? SenderFor() : nullptr;
  if (sender == nullptr) return r;
  // The user is told "sent" only once the collector has taken the report.
  using Delivery = diag::IssueResult::Delivery;
  using Kind = diag::Sender::Outcome::Kind;
  // Blocks the caller for up to kReportDeliveryWait. The shared pointer keeps the sender alive
  // during the wait even if a reload swaps it out.
  std::optional<diag::Sender::Outcome> outcome =
      sender->AwaitOutcome(r.artifact, kReportDeliveryWait);
  if (!outcome) {
    r.delivery = Delivery::kLater;
    r.delivery_reason = "сборщик не ответил вовремя";
  } else if (outcome->kind == Kind::kSent) {
    r.delivery = Delivery::kSent;
  } else {
    // Only a dropped report is final; other unsent outcomes are reported as still to come, with
    // the sender's reason and detail.
    r.delivery = outcome->kind == Kind::kDropped ? Delivery::kNever : Delivery::kLater;
    r.delivery_reason = outcome->reason;
    r.delivery_detail = outcome->detail;
  }
  return r;
}

base::Result<> Service::Feedback(std::string_view message, std::string_view sentiment) {
  const std::string_view trimmed = base::TrimSpace(message);
  if (trimmed.empty() || (sentiment != "positive" && sentiment != "negative")) {
    return HTTPError(400, "message + sentiment (positive|negative) required");
  }
  // Beneath the state folder, so a linked context folder or decisions file
  // gets no line.
  const base::FileBeneath file = base::StateEntry(state_dir_, "context/decisions.md");
  std::error_code ec;
  // The error code is ignored because a state folder that could not be made shows up in the next
  // step, which does report it.
  std::filesystem::create_directories(state_dir_, ec);
  if (base::Result<> made = base::MakeFolders(base::StateEntry(state_dir_, "context")); !made) {
    return HTTPError(500, made.error().What());
  }
  const std::string line = fmt::format("\n[{}] {}\n", sentiment, FeedbackText(trimmed));
  // O_APPEND puts each write at the end of the file, and the line goes out in a single call, so
  // entries from several writers do not overwrite each other.
  base::Result<base::UniqueFd> fd = base::OpenFile(file, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return HTTPError(500, fd.error().What());
  const ssize_t n = ::write(fd->get(), line.data(), line.size());
  // Copied at once, since later calls such as the formatting may change errno. It has a meaning
  // only when write returned a negative number; a short write sets none.
  const int err = errno;
  if (n != static_cast<ssize_t>(line.size())) {
    return HTTPError(500, fmt::format("write {}: {}", file.Path().string(),
                                      n < 0 ? std::strerror(err) : "short write"));
  }
  return base::Ok();
}

nlohmann::json Service::Preferences() const {
  return app::Preferences(PreferencesPath(state_dir_));
}

base::Result<> Service::SavePreferences(const nlohmann::json& prefs) const {
  return app::SavePreferences(PreferencesPath(state_dir_), prefs);
}

base::Result<std::optional<commands::Result>> Service::Slash(std::string_view session_id,
                                                             std::string_view text) {
  std::optional<commands::Call> call = commands::ParseCall(text);
  // An empty optional is no error: the text is not a slash command, or names one that is not
  // registered, and the caller decides what to do with it. A command that ran and failed is a 500.
  if (!call) return std::nullopt;
  const commands::Command* cmd = slash_.Lookup(call->name);
  if (cmd == nullptr) return std::nullopt;
  // Lives on this stack frame and is passed by address, so a handler must not keep the pointer
  // after it returns.
  const SlashEnv env{
      .sessions = sessions_, .agent = agent_, .commands = &slash_, .state_dir = state_dir_};
  base::Result<commands::Result> r = cmd->handler(commands::Context{
      .session_id = std::string(session_id),
      .args = std::move(call->args),
      .raw = std::string(text),
      .env = &env,
  });
  if (!r) return HTTPError(500, r.error().What());
  return std::optional<commands::Result>(std::move(*r));
}

base::Result<std::shared_ptr<const nlohmann::json>> Service::Stats(const base::Context& ctx) {
  constexpr auto kFresh = std::chrono::seconds(30);
  {
    std::lock_guard lock(stats_mu_);
    // One build at a time. While it runs, other callers get the previous table whatever its age,
    // or 503 if there has been none yet, instead of waiting or starting a second build.
    if (stats_building_) {
      if (stats_) return stats_;
      return HTTPError(503, "stats still building");
    }
    // The age counts from the end of the last build: a table finished at 10:00:00 is served until
    // just before 10:00:30, and the next call builds a new one.
    if (stats_ && clock_.Now() - stats_at_ < kFresh) return stats_;
    stats_building_ = true;
  }
  // Clears the building mark on every way out, including the early returns of the store reads
  // below. Without it one failed read would leave the mark set and no table would be built again.
  struct Unmark {
    Service* s;
    ~Unmark() {
      std::lock_guard lock(s->stats_mu_);
      s->stats_building_ = false;
    }
  } unmark{this};

  const base::WallTime started = clock_.Now();
  StatsInputs in;
  QUOREL_ASSIGN_OR_RETURN(in.sessions, sessions_->ListSessions(ctx));
  // Only the session list is shortened; the aggregates read below are passed on as the store
  // returns them.
  if (in.sessions.size() > kStatsSessions) in.sessions.resize(kStatsSessions);
  QUOREL_ASSIGN_OR_RETURN(in.messages, sessions_->MessageAggregates(ctx));
  QUOREL_ASSIGN_OR_RETURN(in.tools_by_session, sessions_->ToolCallAggregates(ctx));
  QUOREL_ASSIGN_OR_RETURN(in.usage, sessions_->AllUsage(ctx));
  in.diagnostics = ring_.Snapshot();
  if (agent_ != nullptr) {
    if (tools::Registry* registry = agent_->Tools()) {
      for (const tools::Tool& t : registry->List()) in.tools.push_back({t.name, t.description});
    }
  }
  in.provider = ActiveProvider();
  // A provider that does not answer its model list must not hold the build.
  auto [models_ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  // Cancels the timeout context on leaving, so its timer does not outlive the build.
  base::ScopedCancel release(cancel);
  nlohmann::json table = BuildStats(in, started, models_ctx);
  nlohmann::json by_mode = nlohmann::json::object();
  // Each of these modes gets a key even without an agent, then with an empty list, so readers need
  // not test for a missing one.
  for (std::string_view mode : {"plan", "auto", "manual", "edit", "bypass"}) {
    by_mode[std::string(mode)] =
        agent_ != nullptr ? agent_->AvailableToolNames(mode) : std::vector<std::string>{};
  }
  table["tools_available_by_mode"] = std::move(by_mode);
  table["limits"] = LimitsReport();

  // The finished table is const and shared: callers go on reading theirs without a lock while a
  // later build puts a new one in its place.
  auto shared = std::make_shared<const nlohmann::json>(std::move(table));
  // Declared after `unmark`, so it is destroyed first. The other way round, Unmark's destructor
  // would lock stats_mu_ while this thread still held it. The mark therefore falls only after the
  // new table is in place.
  std::lock_guard lock(stats_mu_);
  stats_ = shared;
  stats_at_ = clock_.Now();
  return shared;
}

}  // namespace quorel::app
