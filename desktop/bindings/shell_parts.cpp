/*
 * Builds the module service, chat sidecar, updater and visibility guard and joins them through
 * callbacks that lead back into one object. Their events go out through Emit or ProbePage to the
 * bridge, which is set later, as are the windows; until then events are dropped and the folder
 * dialog reports itself unavailable. These borrowed pointers are copied under a mutex and used
 * after it is released. Shutdown stops the watches, closes the modules and ends the updater last.
 */
#include "desktop/bindings/shell_parts.h"

#include <gio/gio.h>

#include <cstdlib>

#include "desktop/bindings/modules_bindings.h"
#include "desktop/bridge/bridge_server.h"
#include "desktop/update/update_service.h"
#include "desktop/windows/chat_sidecar.h"
#include "desktop/windows/vis_watch.h"
#include "desktop/windows/window_shell.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/modules/channel.h"
#include "internal/modules/service.h"

namespace quorel::desktop {
using nlohmann::json;

namespace {

// On failure GLib allocates the error and the caller owns it, so the message is copied before the
// error is freed.
base::Result<> OpenInBrowser(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    return base::Fail("{}", text);
  }
  return base::Ok();
}

}  // namespace

ShellParts::ShellParts(ShellPartsConfig config) : cfg_(std::move(config)) {
  modules_ = std::make_unique<modules::Service>("");
  // The permission, the MCP manager and the channel callback are in place before AdoptWindows
  // takes over windows left open.
  modules_->SetProgramsAllowed(
      modules::ChannelsAllowed(modules_->root(), cfg_.workspace, cfg_.workspace_trusted));
  modules_->SetMCP(cfg_.mcp);
  if (cfg_.refresh_mcp) modules_->SetChannelChanged(cfg_.refresh_mcp);
  modules_->AdoptWindows();

  sidecar_ = std::make_unique<ChatSidecar>([this](const json& e) { Emit("chat-compact", e); });
  modules_bindings_ = std::make_unique<ModulesBindings>(
      *modules_, *sidecar_, cfg_.workspace,
      [this](const std::string& title) -> base::Result<std::string> {
        // Copies the pointer under the lock and opens the dialog without it, so a dialog left open
        // does not block Emit or ProbePage, which need the same mutex.
        WindowShell* shell = nullptr;
        {
          std::lock_guard lock(mu_);
          shell = shell_;
        }
        if (shell == nullptr) return base::Fail("нативный диалог недоступен");
        return shell->PickFolder(title, "");
      });
  // Set after modules_bindings_ is made, because the callback dereferences it.
  modules_->SetWindowGone([this](const std::string& id) { modules_bindings_->WindowGone(id); });
  modules_bindings_->WriteModulesContext();

  UpdateOptions u;
  u.args = cfg_.args;
  u.emit = [this](const json& e) { Emit("update", e); };
  u.quit = cfg_.quit;
  u.open_url = &OpenInBrowser;
  updater_ = std::make_unique<UpdateService>(std::move(u));

  vis_ = std::make_unique<VisibilityGuard>(
      [diag = cfg_.diag](const VisEntry& e) {
        // at() throws when the key is missing, so an entry from the guard must carry a string
        // "reason" in its meta.
        base::Log("desktop", "сторож окна: {} (окно {})", e.code,
                  base::Quote(e.meta.at("reason").get<std::string>()));
        if (diag) diag(e);
      },
      VisDebugFromEnv(std::getenv("QUOREL_WINDOW_GUARD_DEBUG"),
                      std::getenv("QUOREL_WINDOW_GUARD_DEBUG_SECONDS")),
      VisTimings{}, [this](const std::string& label) { return ProbePage(label); });
}

bool ShellParts::ProbePage(const std::string& label) {
  BridgeServer* bridge = nullptr;
  {
    std::lock_guard lock(mu_);
    bridge = bridge_;
  }
  // The welcome window's page listens as "welcome"; its guard label is "auth".
  const std::string window = label == "auth" ? "welcome" : label;
  if (bridge == nullptr || bridge->Listeners(window) == 0) return false;
  bridge->Emit(window, "vis-probe", json{{"label", label}});
  return true;
}

ShellParts::~ShellParts() { Shutdown(); }

void ShellParts::Emit(std::string_view event, const json& data) {
  BridgeServer* bridge = nullptr;
  {
    std::lock_guard lock(mu_);
    bridge = bridge_;
  }
  if (bridge != nullptr) bridge->Emit("main", event, data);
}

void ShellParts::Register(Bindings& b) {
  modules_bindings_->Register(b);
  updater_->Register(b);
  b.Add("ReportPageVisibility",
        [this](const base::Context&, const CallArgs& args) -> base::Result<json> {
          auto state = args.String(0);
          auto label = args.String(1);
          // A report with an argument missing or of the wrong type is ignored, and the page still
          // gets null and no error.
          if (state && label) vis_->Report(*state, *label);
          return json(nullptr);
        });
}

void ShellParts::SetBridge(BridgeServer* bridge) {
  std::lock_guard lock(mu_);
  bridge_ = bridge;
}

void ShellParts::SetWindows(WindowShell* shell, NativeWindow* main) {
  {
    std::lock_guard lock(mu_);
    shell_ = shell;
  }
  sidecar_->SetWindow(main);
  if (main != nullptr) vis_->RegisterWindowEvents(main, "main");
}

void ShellParts::Entered(NativeWindow* window, const std::string& label) {
  if (window != nullptr) {
    vis_->RegisterWindowEvents(window, label);
    vis_->RunWindowWatch(window, label);
  }
  if (label == "main") {
    // Shutdown moves updater_ out under this same lock, so a window entered after that finds null
    // and starts no check.
    std::lock_guard lock(mu_);
    if (updater_) updater_->MaybeAutoCheck();
  }
}

void ShellParts::StopWatches() {
  vis_->Stop();
  SetWindows(nullptr, nullptr);
}

// Also run by the destructor, so it must bear a second call: by then updater_ is null and the
// reset does nothing.
void ShellParts::Shutdown() {
  StopWatches();
  modules_->CloseAll();
  std::unique_ptr<UpdateService> updater;
  {
    std::lock_guard lock(mu_);
    updater = std::move(updater_);
  }
  // Destroyed outside the lock: the updater's events go through Emit, which takes mu_, so waiting
  // for its threads while holding the lock could deadlock.
  updater.reset();
}

}  // namespace quorel::desktop
