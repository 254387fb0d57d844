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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/agent_port.h"
#include "internal/app/attachments.h"
#include "internal/app/diag.h"
#include "internal/app/export_request.h"
#include "internal/app/limits.h"
#include "internal/app/local_vision.h"
#include "internal/app/mic_clean.h"
#include "internal/app/ocr.h"
#include "internal/app/opencode_models.h"
#include "internal/app/pdf.h"
#include "internal/app/pdf_module_run.h"
#include "internal/app/provider_settings.h"
#include "internal/app/slash.h"
#include "internal/app/steer_queues.h"
#include "internal/app/table_merge.h"
#include "internal/app/titles.h"
#include "internal/app/turn_slots.h"
#include "internal/app/vision.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/diag/capture.h"
#include "internal/diag/issue.h"
#include "internal/diag/outbox.h"
#include "internal/diag/pipeline.h"
#include "internal/diag/sender.h"
#include "internal/diag/settings.h"
#include "internal/diag/ring.h"
#include "internal/docedit/docx_save.h"
#include "internal/docedit/sessions.h"
#include "internal/engine/manager.h"
#include "internal/findings/store.h"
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
  // The DeepSeek address given at start; empty: the environment's or the
  // saved one.
  std::string deepseek_url{};
  checkpoint::Store* checkpoints = nullptr;  // borrowed; null: snapshots off
  std::string pdf_module{};
  std::string web_dir{};
  std::optional<Limits> limits{};
  // The workspace's state folder (.quorel); empty: the process-wide one.
  std::filesystem::path state_dir{};
  // Routes the one-shot model functions; null: fixed providers are used.
  std::unique_ptr<engine::Manager> engines{};
  // Where the local vision lane finds Ollama.
  LocalVisionOptions local_vision{};
  base::Clock* clock = nullptr;  // the system clock when null
};

// What the service's RunLLM gives: the answer and the engine that gave it
// (without an engine manager, the provider's default model).
struct LLMCall {
  provider::ChatResponse response;
  std::string engine;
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

  // ---- Dashboard ----
  // The statistics table (see stats.h) with "tools_available_by_mode" and
  // "limits", built at most every 30 s; while a build runs, callers get the
  // previous table or the error "stats still building".
  base::Result<std::shared_ptr<const nlohmann::json>> Stats(const base::Context& ctx);

  // ---- Chat commands ----
  const commands::Registry& SlashCmds() const { return slash_; }
  // Runs a chat text such as "/trace 50" when it names a registered command;
  // nullopt when it names none (the text is then an ordinary message).
  base::Result<std::optional<commands::Result>> Slash(std::string_view session_id,
                                                      std::string_view text);

  // ---- Engines ----
  // Null when the service was built without one.
  engine::Manager* Engines() const { return engines_.get(); }
  // Registers "ocr" and "vision" (local VLM, then cloud vision) and
  // "pdf_extract"; a stored mode "polza" of these is reset to "auto".
  void RegisterVisionEngines();
  void RegisterPDFEngines();
  // One model call of a named function: through the engine manager, else
  // through a fixed provider (the document provider for the document
  // functions, else the active one). Error "provider unavailable" without one.
  base::Result<LLMCall> RunLLM(const base::Context& ctx, std::string_view function_id,
                               const provider::ChatRequest& request) const;
  // The engine that served a function; the text itself as id and name when
  // the manager does not know it.
  engine::Info EngInfo(std::string_view function_id, std::string_view engine_text) const;
  // The engine of a PDF module answer: the id, kind and cost of the engine
  // of `method` within "pdf_extract", named after the programs the module
  // says did the work (its `model`, programs joined by " + ").
  engine::Info PdfEngInfo(std::string_view method, std::string_view model) const;
  // The document provider, else the active provider, else none.
  std::shared_ptr<provider::Provider> ResolveDocProvider() const;
  // The provider RunLLM uses without an engine manager: the document provider
  // for "table_merge", "correct_text" and "suggest_title", else the active
  // provider; none without an agent.
  std::shared_ptr<provider::Provider> LegacyLLMProvider(std::string_view function_id) const;
  // The PDF module's engine argument from the mode of "pdf_extract": "auto"
  // for none or "auto", "surya" for "local", else the engine id; empty
  // without an engine manager.
  std::string PdfEngineArg() const;
  // Whether the PDF module's cloud engine has a key to work with: the own
  // recognition key in vision_mode "own", else the OpenAI key.
  bool PdfVLMConfigured(const base::Context& ctx) const;

  // ---- Vision, titles and translation ----
  // Describes an image. HTTPError 413 "image too large", 400 "invalid image
  // data", 502 with the Russian provider texts or "vision provider error".
  base::Result<VisionResponse> Vision(const base::Context& ctx, std::string_view image_base64,
                                      std::string_view prompt, std::string_view mime) const;
  // Has the probe picture "7391" read back; never fails (see error).
  VisionProbeResult ProbeVision(const base::Context& ctx) const;
  // Whether the cloud vision provider is configured.
  bool OpenAIVisionConfigured(const base::Context& ctx) const;
  base::Result<TitleResult> SuggestTitle(const base::Context& ctx, std::string_view text) const;
  base::Result<TranslateResponse> Translate(const base::Context& ctx, std::string_view text,
                                            std::string_view target_lang) const;

  // ---- Document export ----
  // Chat text (proof-read first when asked, then given Russian typography)
  // or editor HTML as a DOCX or PDF file under a new name in the exports
  // folder. HTTPError 400 "format must be docx or pdf", "empty text", "html
  // export supported only for docx"; 500 "generate failed: …" or the file
  // system's message. A failed proof-reading only logs and exports the text.
  base::Result<ExportResult> Export(const base::Context& ctx, const ExportRequest& request) const;
  // The text proof-read by the "correct_text" function; unchanged without a
  // model or for a blank reply. On failure the error (the text is the
  // caller's to keep).
  base::Result<std::string> CorrectText(const base::Context& ctx, std::string_view text) const;
  // A .docx as the editor's HTML. HTTPError 400 with the DOCX refusal in the
  // user's words (document::DocxRefusal).
  base::Result<std::string> DocxToHTML(const base::Context& ctx, std::string_view docx) const;

  // ---- Live editing of an existing DOCX ----
  // Opens a DOCX for editing in place: a session of its own in the state
  // folder and the editor's HTML with every block addressed. Errors carry a
  // DocxStatus (400 with the DOCX refusal in the user's words, the refusals of
  // encrypted or macro-carrying packages; 500 when the session cannot be
  // stored).
  base::Result<docedit::DocxOpenResult> DocxOpen(std::string_view data,
                                                  std::string_view name) const;
  // Splices the edited HTML into the session's document and writes the
  // result as a new file among the exports; the session stays. 404 "docx
  // session not found", the splice's refusals with their own text.
  base::Result<docedit::DocxSaveResult> DocxSave(std::string_view session_id,
                                                  std::string_view html,
                                                  std::string_view title) const;
  // Removes the session's files; a failure is only logged (old sessions are
  // cleaned up on the next open).
  void DocxDiscard(std::string_view session_id) const;

  // ---- Table merging and dictation ----
  // The tables of several documents as one: "identical" when every table
  // has the same headers, else the "table_merge" model's table ("llm"), else
  // the union of all headers ("union"). HTTPError 400 "нужно минимум 2
  // документа"; 422 "no_tables" when there is nothing to merge.
  base::Result<TableMergeResponse> TableMerge(const base::Context& ctx,
                                              const std::vector<TableMergeSource>& sources) const;
  // The model's merged table; nullopt (after a log line) when the call fails
  // or its answer holds no object with columns.
  std::optional<TableMergeResponse> TableMergeLLM(
      const base::Context& ctx, const std::vector<TableMergeSource>& sources) const;
  // Dictated text without fillers, punctuated, by the current model (at most
  // 45 s). HTTPError 400 "text is required", 413 "text too long", 500 "agent
  // unavailable", 503 "provider unavailable", 502 "mic clean provider error"
  // or "empty mic clean result".
  base::Result<MicCleanResult> MicClean(const base::Context& ctx, std::string_view text,
                                        std::string_view lang) const;

  // ---- Export and PDF-module paths ----
  // The workspace state folder the service writes into.
  const std::filesystem::path& StateDir() const { return state_dir_; }
  std::filesystem::path ExportTextDir() const;
  std::filesystem::path OCRTextDir() const;
  std::filesystem::path ResolvePDFModule() const;
  base::Error PDFModuleNotFoundError() const;

  // ---- PDF module and OCR ----
  // Reads a PDF (base64, a data-URL prefix allowed) through the PDF module.
  // HTTPError 413/400 for the PDF, 503 module or python missing, 500 temp
  // file, 422 "pdf module failed", "pdf module bad output", "pdf module error".
  base::Result<PDFExtractResponse> PDFExtract(const base::Context& ctx, std::string_view data,
                                              std::string_view engine) const;
  // PDF_VLM_API, PDF_VLM_KEY and PDF_VLM_MODEL from the settings, or none
  // (also none when the process environment names the service itself).
  std::vector<std::string> PdfVLMEnv(const base::Context& ctx) const;
  // A PDF to a DOCX saved among the exports (never replacing one); at most
  // two run at once. The wait for a turn and the conversion end with `ctx`,
  // at the conversion's own limit, or when the service closes.
  base::Result<PDFToDocxResult> PDFToDocx(const base::Context& ctx, const PDFToDocxRequest& req);
  // Has the model proofread the recognised text of `ir` in place; the
  // model's error is returned, an unusable reply changes nothing.
  base::Result<> PolishIR(const base::Context& ctx, document::DocIR* ir) const;
  // Reads the text of an image (base64 without prefix). HTTPError 413 "image
  // too large", 400 "invalid image data", 502 with the recognition texts.
  base::Result<OCRResult> OCR(const base::Context& ctx, std::string_view data,
                              std::string_view prompt) const;
  // Saves recognised text in the OCR folder; the file's full path. HTTPError
  // 400 "empty text", 500 with the error's text.
  base::Result<std::filesystem::path> OCRTextSave(std::string_view name,
                                                  std::string_view text) const;

  // ---- Diagnostics ----
  // The one entry point of errors and anomalies: sanitises the entry, stamps
  // an unstamped one, keeps it in the ring and has it counted in the
  // registry, written as an error artifact and delivered, behind the caller.
  void DiagPush(DiagEntry entry);
  std::vector<DiagEntry> DiagSnapshot() const { return ring_.Snapshot(); }
  void DiagClear() { ring_.Clear(); }
  // Returns once every entry pushed so far is captured.
  void DiagFlush();
  // Straight into the ring, without capture (start-up notes).
  void DiagRingPush(DiagEntry entry);
  // The crash report of the previous run, when the crash gate holds one,
  // becomes one "go_panic" entry.
  void DrainPendingPanic();
  // A problem the user describes: a finding of its own, an artifact and a
  // ring entry. With delivery on, waits (at most 20 seconds) for the
  // sender's attempt at it and says what became of it. Errors: "модуль
  // фиксации недоступен" without a registry, "описание проблемы обязательно"
  // for a blank symptom, else the capture's.
  base::Result<diag::IssueResult> ReportIssue(diag::IssueEntry issue);
  // Delivery to the diagnostics collector: the settings page's operations.
  nlohmann::json DiagConfigStatus() const;
  base::Result<nlohmann::json> DiagConfigExport() const;
  base::Result<nlohmann::json> DiagConfigImport(std::string_view code);
  nlohmann::json DiagProbe() const;
  // The running delivery sender; null when delivery is off.
  std::shared_ptr<diag::Sender> SenderFor() const;
  // Rebuilds the sender from the settings as they are now.
  void ReloadDiagSender();

  // The user's verdict on an answer, one line of context/decisions.md.
  // HTTPError 400 for a blank message or a sentiment other than "positive"
  // or "negative", 500 when the file cannot be written.
  base::Result<> Feedback(std::string_view message, std::string_view sentiment);

  // ---- Finding registry and backlog ----
  // The workspace's registry store; null when the service was built without
  // a state folder (tests), and the operations below then refuse with
  // kUnavailable.
  findings::Store* Registry() const { return registry_.get(); }
  base::Result<std::vector<findings::RegistryEntry>> RegistryEntries() const;
  base::Result<findings::StorageState> RegistryStorage() const;
  base::Result<findings::RegistryEntry> RegistryAdd(findings::RegistryEntry entry);
  base::Result<std::optional<findings::RegistryEntry>> RegistryUpdate(
      std::string_view address, std::string_view source, const findings::RegistryPatch& patch);
  base::Result<std::optional<findings::RegistryEntry>> RegistryDelete(std::string_view address,
                                                                      std::string_view source,
                                                                      bool force);
  base::Result<std::vector<findings::BacklogItem>> BacklogItems() const;
  base::Result<findings::BacklogItem> BacklogAdd(findings::BacklogItem item);
  base::Result<std::optional<findings::BacklogItem>> BacklogUpdate(
      std::string_view id, const findings::BacklogPatch& patch);

 private:
  std::shared_ptr<provider::Provider> ActiveProvider() const;
  // The stored settings; empty without a store or on a read error.
  std::map<std::string, std::string> StoredSettings(const base::Context& ctx) const;
  bool VisionOwnModeKeyMissing(const base::Context& ctx) const;
  // A stored mode naming the engine removed in release `removed_in` goes
  // back to "auto"; a failed save is only logged.
  void ResetRetiredMode(std::string_view function_id, std::string_view removed_in);

  AgentPort* agent_;
  session::SqliteSessionStore* sessions_;
  std::shared_ptr<provider::Provider> doc_provider_;
  checkpoint::Store* checkpoints_;
  std::string pdf_module_;
  std::string web_dir_;
  std::optional<Limits> limits_;
  std::filesystem::path state_dir_;
  std::unique_ptr<engine::Manager> engines_;
  std::unique_ptr<findings::Store> registry_;
  LocalVisionOptions local_vision_;

  // Wakes the delivery sender; whether there is one.
  bool WakeSender();
  diag::SettingsPlace DiagPlace() const;
  std::shared_ptr<diag::Sender> BuildDiagSender();
  // Installs `next` and closes the previous sender outside the lock.
  void SetSender(std::shared_ptr<diag::Sender> next);

  diag::Ring ring_;
  std::unique_ptr<diag::CaptureStore> capture_;  // null without a registry
  std::unique_ptr<diag::Outbox> outbox_;         // null without a registry
  mutable std::mutex sender_mu_;
  // Shared with a thread waking it while the settings page replaces it.
  std::shared_ptr<diag::Sender> sender_;         // guarded by sender_mu_
  std::unique_ptr<diag::Pipeline> pipeline_;     // closed before the others go
  SteerQueue steer_q_;
  SkipQueue skip_q_;
  TurnSlots slots_;
  ProviderSettings settings_;
  OpenCodeGoModelLister opencode_;
  commands::Registry slash_;
  base::Clock& clock_;
  // Ended by Close: long work the service runs (a PDF conversion) stops then.
  base::Context life_ctx_ = base::Context::Background();
  base::CancelFunc end_life_;
  PDFDocxSlots pdf_docx_slots_;

  std::mutex stats_mu_;
  std::shared_ptr<const nlohmann::json> stats_;
  base::WallTime stats_at_{};
  bool stats_building_ = false;
};

}  // namespace quorel::app
