#pragma once
// Service: the one object behind every user-interface operation on chat,
// sessions, settings, providers, limits and steering. Built once by the
// composition root and closed at shutdown. Operations are called from the
// desktop shell's binding threads while turns run; the stores, the queues and
// the registry guard themselves. Every failing operation returns an
// HTTPError (see http_error.h).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/agent_port.h"
#include "internal/app/attachments.h"
#include "internal/app/diag.h"
#include "internal/app/limits.h"
#include "internal/app/opencode_models.h"
#include "internal/app/provider_settings.h"
#include "internal/app/slash.h"
#include "internal/app/steer_queues.h"
#include "internal/app/turn_slots.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/session/session.h"

namespace quorel::checkpoint {
class Store;
}  // namespace quorel::checkpoint
namespace quorel::session {
class SqliteSessionStore;
}  // namespace quorel::session

namespace quorel::app {

struct ServiceConfig {
  AgentPort* agent = nullptr;                       // borrowed; may be null
  session::SqliteSessionStore* sessions = nullptr;  // borrowed
  // The provider registry (borrowed); null: the agent's.
  provider::Registry* providers = nullptr;
  std::shared_ptr<provider::Provider> doc_provider{};
  checkpoint::Store* checkpoints = nullptr;  // borrowed; null: snapshots off
  std::string pdf_module{};
  std::string web_dir{};
  std::optional<Limits> limits{};
  // The workspace's state folder (.quorel); empty: the process-wide one.
  std::filesystem::path state_dir{};
};

struct RestoreResult {
  session::Session session;
  std::string restored_message;  // the user message the rewind removed
  std::string turn_id;
};

struct ForkResult {
  session::Session session;
  int64_t parent_messages = 0;
};

// "cancelled", "marked" or "no_turn".
using SkipOutcome = std::string;

class Service {
 public:
  explicit Service(ServiceConfig cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  base::Result<> Close();

  AgentPort* Agent() const { return agent_; }
  session::SqliteSessionStore* Sessions() const { return sessions_; }
  checkpoint::Store* Checkpoints() const { return checkpoints_; }
  const std::shared_ptr<provider::Provider>& DocProvider() const { return doc_provider_; }

  // ---- Sessions ----
  base::Result<std::vector<session::SessionSummary>> ListSessions(const base::Context& ctx,
                                                                  bool archived);
  base::Result<session::Session> CreateSession(const base::Context& ctx, std::string_view mode);
  base::Result<session::Session> GetSession(const base::Context& ctx, std::string_view id);
  // Text values under "name", "model" and "mode" apply; anything else is ignored.
  base::Result<session::Session> PatchSession(const base::Context& ctx, std::string_view id,
                                              const nlohmann::json& updates);
  base::Result<> DeleteSession(const base::Context& ctx, std::string_view id);
  base::Result<> DeleteAllSessions(const base::Context& ctx);
  base::Result<> UndeleteSession(const base::Context& ctx, std::string_view id);
  base::Result<int64_t> UndeleteAllSessions(const base::Context& ctx);
  base::Duration UndoWindow() const;
  nlohmann::json UndoFields() const;
  base::Result<> ArchiveSession(const base::Context& ctx, std::string_view id);
  base::Result<> UnarchiveSession(const base::Context& ctx, std::string_view id);
  base::Result<ForkResult> ForkSession(const base::Context& ctx, std::string_view id,
                                       int64_t message_index, std::string_view name);
  // Whether a running turn was cancelled.
  bool KillSession(std::string_view id);
  base::Result<std::vector<checkpoint::Checkpoint>> SessionCheckpoints(const base::Context& ctx,
                                                                       std::string_view id);
  // Rewinds the workspace files and the messages together. Holds the
  // session's turn slot throughout, so no turn starts meanwhile.
  base::Result<RestoreResult> RestoreSession(const base::Context& ctx, std::string_view id,
                                             std::string_view turn_id);
  nlohmann::json Budget() const;
  nlohmann::json LimitsReport() const;

  // ---- Chat ----
  // A turn of the agent; HTTPError 500 "agent unavailable" without one. A
  // turn does not start while the session is being restored.
  base::Result<std::shared_ptr<agent::ResultChan>> ChatStream(
      const base::Context& ctx, std::string_view session_id, std::string_view text,
      std::string_view model, std::vector<agent::StreamOption> options = {});
  // The same with the attachments planned: images as message images, the
  // rest written into the text.
  base::Result<std::shared_ptr<agent::ResultChan>> ChatStreamWithFiles(
      const base::Context& ctx, std::string_view session_id, std::string_view text,
      std::string_view model, const std::vector<FileInfo>& files,
      std::vector<agent::StreamOption> options = {});
  base::Result<agent::ChatResult> Chat(const base::Context& ctx, std::string_view session_id,
                                       std::string_view text, std::string_view model);
  base::Result<agent::ChatResult> ChatWithFiles(const base::Context& ctx,
                                                std::string_view session_id, std::string_view text,
                                                std::string_view model,
                                                const std::vector<FileInfo>& files);
  // The intent when given; the display mode "creative" only.
  std::vector<agent::StreamOption> BuildStreamOptions(std::string_view session_id,
                                                      std::string_view display_mode,
                                                      std::string_view intent) const;
  // Whether images may go to the chat model: not when the stored
  // vision_chat_mode is "off".
  bool VisionToChatEnabled(const base::Context& ctx) const;
  // Attachments planned for a message.
  AttachmentPlan PlanFiles(const base::Context& ctx, std::string_view text,
                           const std::vector<FileInfo>& files) const;
  // Takes the session's turn slot: a turn starts only while holding it, and
  // a restore holds it throughout.
  base::Result<TurnSlots::Hold> HoldTurnSlot(const base::Context& ctx,
                                             std::string_view session_id) {
    return slots_.Acquire(ctx, session_id);
  }

  // ---- Settings and providers ----
  ProviderSettings& Settings() { return settings_; }
  base::Result<nlohmann::json> Config(const base::Context& ctx) const {
    return settings_.Config(ctx);
  }
  base::Result<> UpdateConfig(const base::Context& ctx,
                              const std::map<std::string, std::string>& update) {
    return settings_.UpdateConfig(ctx, update);
  }
  bool APIKeyConfigured(const base::Context& ctx) const { return settings_.APIKeyConfigured(ctx); }
  nlohmann::json Preferences() const;
  base::Result<> SavePreferences(const nlohmann::json& prefs) const;
  nlohmann::json Providers() const { return settings_.Providers(); }
  base::Result<nlohmann::json> Models(const base::Context& ctx) const {
    return settings_.Models(ctx);
  }
  base::Result<nlohmann::json> OpenCodeGoModels(const base::Context& ctx, std::string_view wire) {
    return opencode_.Models(ctx, wire);
  }

  // ---- Steering ----
  bool Steer(std::string_view session_id, std::string_view text);
  std::vector<std::string> DrainSteers(std::string_view session_id);
  // Texts the agent drained but could not deliver go back to the queue's front.
  void ReturnSteers(std::string_view session_id, std::vector<std::string> texts);
  SkipOutcome SkipStep(std::string_view session_id, std::string_view step_id,
                       std::string_view reason);
  std::map<std::string, std::string> DrainSkips(std::string_view session_id);
  bool StepRunning(std::string_view session_id, std::string_view step_id) const;

  // ---- Chat commands ----
  const commands::Registry& SlashCmds() const { return slash_; }
  // Runs a chat text such as "/trace 50" when it names a registered command;
  // nullopt when it names none (the text is then an ordinary message).
  base::Result<std::optional<commands::Result>> Slash(std::string_view session_id,
                                                      std::string_view text);

  // ---- Diagnostics ----
  // Sanitises the entry, stamps an unstamped one, and keeps it in the ring.
  void DiagPush(DiagEntry entry);
  std::vector<DiagEntry> DiagSnapshot() const { return diag_.Snapshot(); }

 private:
  std::shared_ptr<provider::Provider> ActiveProvider() const;

  AgentPort* agent_;
  session::SqliteSessionStore* sessions_;
  std::shared_ptr<provider::Provider> doc_provider_;
  checkpoint::Store* checkpoints_;
  std::string pdf_module_;
  std::string web_dir_;
  std::optional<Limits> limits_;
  std::filesystem::path state_dir_;

  DiagRing diag_;
  SteerQueue steer_q_;
  SkipQueue skip_q_;
  TurnSlots slots_;
  ProviderSettings settings_;
  OpenCodeGoModelLister opencode_;
  commands::Registry slash_;
};

}  // namespace quorel::app
