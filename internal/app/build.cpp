#include "internal/app/build.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/app/agent_wiring.h"
#include "internal/app/engines_setup.h"
#include "internal/app/module_channels.h"
#include "internal/app/plugin_setup.h"
#include "internal/app/service.h"
#include "internal/app/side_providers.h"
#include "internal/app/startup.h"
#include "internal/app/teamchat_setup.h"
#include "internal/app/trust.h"
#include "internal/apppaths/apppaths.h"
#include "internal/base/log.h"
#include "internal/base/temp_file.h"
#include "internal/checkpoint/store.h"
#include "internal/contacts/registry_tool.h"
#include "internal/contacts/store.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/workspace.h"
#include "internal/docedit/docx_save.h"
#include "internal/mcp/config.h"
#include "internal/mcp/manager.h"
#include "internal/memory/memory.h"
#include "internal/modules/modules.h"
#include "internal/plugins/discovery.h"
#include "internal/plugins/providers.h"
#include "internal/provider/registry.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/teamassist/room_tool.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/state/todo_store.h"

namespace quorel::app {
namespace {

// Creates the folder and its missing parents with mode 0700; the per-user
// folder is also tightened when an earlier run left it open to others.
base::Result<> MakePrivateDirs(const std::filesystem::path& dir) {
  if (!dir.empty() && apppaths::UserConfigDir() &&
      dir.lexically_normal() == apppaths::UserDir().lexically_normal()) {
    QUOREL_RETURN_IF_ERROR(apppaths::MakeUserDir());
    return base::Ok();
  }
  return apppaths::MakePrivateFolder(dir);
}

void Raise(const TrustWarning& w, std::vector<std::string>& texts, std::vector<DiagEntry>& diags,
           bool log) {
  if (log) LogTrustWarning(w);
  texts.push_back(w.text);
  diags.push_back(
      DiagEntry{.type = "config-trust", .code = w.code, .message = w.text, .source = "auto"});
}

// The local vision lane's server: the one whose model list the start-up
// record names, else the usual local port.
LocalVisionOptions LocalVisionFrom(std::string_view tags_url) {
  LocalVisionOptions out;
  constexpr std::string_view kTagsPath = "/api/tags";
  if (tags_url.ends_with(kTagsPath)) {
    out.base_url = std::string(tags_url.substr(0, tags_url.size() - kTagsPath.size()));
  }
  return out;
}

}  // namespace

Built::Built() = default;
Built::~Built() { Close(); }

teamchat::Store* Built::teamchat() const {
  return teamchat_ != nullptr ? teamchat_->store.get() : nullptr;
}

teamsync::SyncService* Built::teamchat_sync() const {
  return teamchat_ != nullptr ? teamchat_->sync.get() : nullptr;
}

void Built::Close() {
  if (closed_) return;
  closed_ = true;
  // Background work first: the sync loop reads the store and publishes.
  if (teamchat_) teamchat_->StopSync();
  if (cron_) cron_->Close();
  if (mcp_) mcp_->StopAll();
  // The room assistant's usage goes to the agent and the session store.
  if (teamchat_) ClearTeamChatUsage();
  if (agent_) agent_->Close();
  if (service_) {
    if (auto r = service_->Close(); !r) base::Log("registry", "close: {}", r.error().What());
  }
  if (checkpoints_) checkpoints_->Close();
  if (sessions_) (void)sessions_->Close();
}

namespace {

// How deep below the state folder the start looks for what killed writers
// left: its folders, their folders (exports/<folder>, session-io/<session>)
// and one level more.
constexpr int kSweepDepth = 3;

// Removes the temporary files that writers killed in an earlier run left in
// the program's own folders (only names of the program's own shapes that no
// writer holds; see base/temp_file.h).
void SweepLeftovers(const std::filesystem::path& workspace) {
  const std::filesystem::path state = workspace / ".quorel";
  size_t removed = base::SweepTempFileTree(base::InStateFolder(state), kSweepDepth);
  // A folder set outside the state folder for the editor's saves.
  removed += base::SweepTempFiles(base::InStateFolder(docedit::DocxExportDir(state)));
  // The per-user folder (welcome settings, the secret key, user hooks).
  removed += base::SweepTempFiles(base::StateEntry(apppaths::UserDir(), ""));
  if (removed > 0) {
    base::Log("startup", "удалено временных файлов, оставленных прерванной записью: {}", removed);
  }
}

}  // namespace

base::Result<std::unique_ptr<Built>> Build(const base::Context& ctx, BuildConfig cfg) {
  // 1. The workspace, absolute, as the process-wide root.
  std::filesystem::path workspace = cfg.workspace;
  std::error_code ec;
  if (workspace.empty()) workspace = std::filesystem::current_path(ec);
  if (auto abs = std::filesystem::absolute(workspace, ec); !ec) workspace = abs.lexically_normal();
  apppaths::SetRoot(workspace.string());
  QUOREL_RETURN_IF_ERROR(apppaths::CheckStateFolder(workspace));
  SweepLeftovers(workspace);

  // 2-3. The session store; nothing is opened before it.
  const std::filesystem::path db_path =
      cfg.db_path.empty() ? workspace / "quorel.db" : std::filesystem::path(cfg.db_path);
  if (auto r = MakePrivateDirs(db_path.parent_path()); !r) {
    return base::Fail("session store: mkdir db dir: {}", r.error().What());
  }
  auto store = session::NewStore(ctx, db_path);
  if (!store) return base::Fail("session store: {}", store.error().What());
  auto built = std::make_unique<Built>();
  built->sessions_ = std::move(*store);
  built->sessions_->SetSecretBox(cfg.secret_box != nullptr ? cfg.secret_box
                                                           : &secrets::UserSecretBox());
  session::SqliteSessionStore* sessions = built->sessions_.get();

  // 4-10. Configuration file, limits, providers and the registry.
  Startup start = SettleStartup(ctx, cfg, workspace, sessions);
  built->registry_ = start.registry;
  std::vector<DiagEntry> diags;
  for (const TrustWarning& w : start.warnings) Raise(w, built->warnings_, diags, false);

  // 11-12. The per-machine folder and the snapshot store.
  const std::filesystem::path machine = apppaths::MachineDir();
  base::LogLine(fmt::format("▲ машинный учёт ассистента: {} (вне проекта)", machine.string()));
  built->checkpoints_ = checkpoint::Store::New(
      workspace.string(), {checkpoint::WithBaseDir((machine / "checkpoints").string())});

  // 15. The prompt scheduler; an untrusted cron.json is left unloaded.
  const bool trusted = WorkspaceConfigTrusted();
  cron::WorkspaceScheduler scheduler = cron::NewWorkspaceScheduler(workspace, trusted);
  built->cron_ = std::move(scheduler.scheduler);
  if (scheduler.warning) {
    Raise({std::string(cron::kUntrustedCronCode), *scheduler.warning}, built->warnings_, diags,
          true);
  }

  // 16. MCP servers from a trusted mcp.json.
  mcp::WorkspaceConfig mcp_cfg =
      mcp::LoadWorkspaceConfig(workspace / ".quorel" / "mcp.json", trusted);
  if (!mcp_cfg.diagnostic_code.empty()) {
    Raise({mcp_cfg.diagnostic_code, mcp_cfg.warning}, built->warnings_, diags, false);
  }
  if (!mcp_cfg.servers.empty()) {
    built->mcp_ = std::make_unique<mcp::Manager>();
    built->mcp_->RegisterAll(mcp_cfg.servers);
  }
  RegisterModuleChannels(built->mcp_, modules::Root(), workspace, trusted);

  // 17. Plugin folders: the workspace's count only when its configuration is
  // trusted; the program's own always do. The ids found open what they need.
  plugins::Discovery found =
      plugins::DiscoverAll(workspace, {.workspace_trusted = trusted});
  plugins::LogSkipped(found);
  if (std::string w = plugins::UntrustedWarning(found, kTrustEnv); !w.empty()) {
    Raise({std::string(plugins::kUntrustedPluginCode), std::move(w)}, built->warnings_, diags,
          true);
  }
  built->plugins_ = std::move(found.manifests);
  for (const plugins::Manifest& m : built->plugins_) {
    if (m.id == contacts::kPluginId && built->contacts_ == nullptr) {
      built->contacts_ = std::make_unique<contacts::Store>(workspace);
      base::LogLine("▲ плагин mailing.registry: манифест активен, реестр контактов открыт");
    }
    if (m.id == teamassist::kPluginId && built->teamchat_ == nullptr) {
      built->teamchat_ = OpenTeamChat(workspace, cfg.secret_box, cfg.teamchat_sync_interval);
    }
  }

  // 18. The scheduled-prompt runner reaches the agent through the holder.
  built->cron_->SetRunner(MakeCronRunner(built->holder_, *sessions));

  // 20, 23, 25. Side providers.
  const AuxSources sources{.mode = cfg.aux_provider_mode,
                           .deepseek_key = cfg.api_key,
                           .deepseek_url = cfg.deepseek_url,
                           .local_key = cfg.openai_key,
                           .local_url = cfg.openai_url,
                           .local_model = cfg.openai_model};
  AuxChoice aux = ResolveAuxProvider(ctx, sessions, sources);
  AuxSources doc_sources = sources;
  doc_sources.mode.clear();
  const DocKeys doc_keys = ResolveDocKeys(ctx, sessions, doc_sources);

  // 21-22. The agent.
  BuildAgent(ctx, cfg, start, *built, std::move(aux.provider));

  // 26. The service.
  built->service_ = std::make_unique<Service>(ServiceConfig{
      .agent = built->agent_port_.get(),
      .sessions = sessions,
      .providers = built->registry_.get(),
      .doc_provider = BuildDocProvider(doc_keys),
      .deepseek_url = cfg.deepseek_url,
      .checkpoints = built->checkpoints_.get(),
      .limits = start.limits,
      .state_dir = workspace / ".quorel",
      .engines = NewEngineManager(start.config_path, start.primary, doc_keys),
      .local_vision = LocalVisionFrom(cfg.ollama_tags_url),
  });
  ConnectAgent(*built);
  if (built->teamchat_ != nullptr && built->agent_ != nullptr) {
    InstallTeamChatUsage(*built->agent_, *sessions);
  }
  // The plugins' tools join the agent's registry once the agent exists.
  RegisterPluginProviders();
  if (built->agent_ != nullptr) plugins::Activate(built->plugins_, built->agent_->Tools());
  built->service_->RegisterVisionEngines();
  built->service_->RegisterPDFEngines();

  // 27. The trust warnings as diagnostic entries, in the order raised.
  for (DiagEntry& d : diags) built->service_->DiagRingPush(std::move(d));

  // 28. The sandbox of the model's commands, probed now so that its status
  // line (or its warning) is part of the start-up and the diagnostics. A
  // start-up note like the trust warnings: shown in the ring, not counted as
  // an error nor sent.
  const tools::Sandbox& sandbox = tools::Sandbox::Default();
  built->service_->DiagRingPush(
      {.type = "sandbox",
       .code = fmt::format("sandbox-{}", tools::MechanismName(sandbox.mechanism())),
       .message = sandbox.status(),
       .source = "auto"});

  // 29. The team chat's sync loop, once everything it reaches exists; it
  // ends with the build's context (the program's background work) or Close.
  if (built->teamchat_ != nullptr) built->teamchat_->StartSync(ctx);
  return built;
}

}  // namespace quorel::app
