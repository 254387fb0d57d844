/*
 * Opens the chat store, builds the identity and the sync service on top of it, and ties the
 * process-wide wake functions to that service through a shared gate. OpenTeamChat wires the parts,
 * StartSync puts the loop on its thread, and StopSync takes the wiring down before it ends the
 * loop. The usage sink is separate: it records the room assistant's token use in the session store
 * and charges it to the agent.
 */
#include "internal/app/teamchat_setup.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/session/session_store.h"
#include "internal/teamassist/assistant.h"
#include "internal/teamassist/room_tool.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/signals.h"
#include "internal/teamchat/store.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::app {

// Stands between the process's wake function and the sync service: a wake
// that is already on its way when the service goes reaches nothing instead
// of a destroyed object.
class WakeGate {
 public:
  explicit WakeGate(teamsync::SyncService* svc) : svc_(svc) {}
  void Wake() {
    // The lock is held through the call, so Close() cannot return while a wake is still inside the
    // service. The mutex is not recursive, so the service must not call back into the gate from
    // here.
    std::lock_guard lock(mu_);
    if (svc_ != nullptr) svc_->Wake();
  }
  void MarkRoomActive(std::string_view room_id) {
    std::lock_guard lock(mu_);
    if (svc_ != nullptr) svc_->MarkRoomActive(room_id);
  }
  void Close() {
    std::lock_guard lock(mu_);
    svc_ = nullptr;
  }

 private:
  std::mutex mu_;
  teamsync::SyncService* svc_;  // guarded by mu_
};

TeamChat::TeamChat() = default;
// Has to run before the members go: the loop thread uses `sync`, and destroying a std::thread that
// is still joinable terminates the process.
TeamChat::~TeamChat() { StopSync(); }

void TeamChat::StartSync(const base::Context& ctx) {
  if (sync == nullptr || loop_.joinable()) return;
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  // The thread gets the raw service pointer and its own copy of the context. The pointer stays
  // valid because StopSync joins the thread before `sync` is destroyed.
  loop_ = std::thread([svc = sync.get(), loop_ctx = loop_ctx] { svc->Run(loop_ctx); });
}

void TeamChat::StopSync() {
  // The process-wide functions are touched only while this object holds a gate, so a second call
  // cannot switch off functions that another TeamChat has installed since.
  if (gate_ != nullptr) {
    teamchat::SetWakeFunc(nullptr);
    teamchat::SetRoomActiveFunc(nullptr);
    gate_->Close();
    gate_.reset();
  }
  // Cancelling comes before the join, which would otherwise wait for a loop that nobody had told
  // to end.
  if (cancel_) cancel_();
  if (loop_.joinable()) loop_.join();
  // Listeners a pass started outside Run (none in the program) end here too.
  if (sync != nullptr) sync->StopListeners();
}

std::unique_ptr<TeamChat> OpenTeamChat(const std::filesystem::path& workspace,
                                       secrets::SecretBox* secrets, base::Duration interval) {
  teamchat::StoreOptions options;
  options.secrets = secrets;
  auto store = teamchat::Store::Open(workspace, options);
  if (!store) {
    base::LogLine(
        fmt::format("⚠ хранилище командного чата не открылось: {}", store.error().What()));
    return nullptr;
  }
  auto tc = std::make_unique<TeamChat>();
  tc->store = std::move(*store);
  base::LogLine("▲ плагин team-chat: манифест активен, хранилище командного чата открыто");
  // Without an identity the object is still returned with its store and decorator; `sync` and
  // `gate_` stay null, which StartSync and StopSync check for.
  if (auto crypto = teamchat::Crypto::New(*tc->store)) {
    tc->crypto = std::move(*crypto);
    tc->sync = std::make_unique<teamsync::SyncService>(*tc->store, *tc->crypto,
                                                       interval);
    tc->gate_ = std::make_shared<WakeGate>(tc->sync.get());
    // Captures the shared gate and not `tc`, so a call in flight keeps the gate and its mutex
    // alive after StopSync has reset `gate_`.
    teamchat::SetWakeFunc([gate = tc->gate_] { gate->Wake(); });
    // Local activity in a room keeps its direct path on in mode "auto".
    teamchat::SetRoomActiveFunc(
        [gate = tc->gate_](std::string_view room_id) { gate->MarkRoomActive(room_id); });
  } else {
    base::LogLine(
        fmt::format("⚠ шифрование командного чата не запустилось: {}", crypto.error().What()));
  }
  // The tool's actions publish on the process hub and wake the sync service
  // through the wake function above.
  tc->decorator =
      std::make_unique<teamassist::StoreDecorator>(*tc->store, teamchat::HubSignals());
  return tc;
}

void InstallTeamChatUsage(agent::Agent& agent, session::SessionStore& sessions) {
  teamassist::SetUsageSink([&agent, &sessions](std::string_view label, std::string_view model,
                                               const provider::Usage& usage) {
    if (usage.input_tokens == 0 && usage.output_tokens == 0) return;
    session::UsageRecord record;
    // The label the assistant passes serves as the session id of the row.
    record.session_id = std::string(label);
    record.ts = std::chrono::system_clock::now();
    record.model = std::string(model);
    record.input_tokens = usage.TotalInput();
    record.output_tokens = usage.output_tokens;
    record.cache_hit_tokens = usage.CacheHitTokens();
    record.cache_miss_tokens = usage.MissTokens();
    record.source = std::string(session::kUsageSourceSummary);
    // A failed write is logged and goes no further: the charge below is made either way, so the
    // agent still counts the call.
    if (auto r = sessions.AddUsage(base::Context::Background(), record); !r) {
      base::Log("teamchat", "record usage: {}", r.error().What());
    }
    agent.ChargeOutsideCall(label, model, usage);
  });
}

void ClearTeamChatUsage() { teamassist::SetUsageSink(nullptr); }

}  // namespace quorel::app
