// quorel: the desktop program. Checks that it can run, settles its settings
// and workspace, builds the service, serves the page on loopback, opens the
// windows (or, without a display, prints the page's address for a browser),
// runs until the user quits, and shuts everything down in order.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/bindings/app.h"
#include "desktop/bindings/bindings.h"
#include "desktop/bridge/bridge_server.h"
#include "desktop/bridge/heap_return.h"
#include "desktop/windows/browser_shell.h"
#include "desktop/bridge/page_origin.h"
#include "desktop/start/quit_signals.h"
#include "desktop/bindings/service_bindings.h"
#include "desktop/bindings/shell_parts.h"
#include "desktop/bindings/teamchat_bindings.h"
#include "desktop/start/single_instance.h"
#include "desktop/start/start_settings.h"
#include "desktop/update/updater.h"
#include "desktop/windows/session_bus.h"
#include "desktop/windows/vis_guard.h"
#include "desktop/start/welcome_settings.h"
#include "desktop/bridge/window_address.h"
#include "desktop/windows/window_module.h"
#include "desktop/start/workspace.h"
#include "internal/apppaths/apppaths.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"

#if defined(QUOREL_HAVE_APP)
#include "internal/agent/agent.h"
#include "internal/app/build.h"
#include "internal/app/service.h"
#include "internal/app/trust.h"
#include "internal/cron/scheduler.h"
#include "internal/diag/crash.h"
#endif

namespace quorel::desktop {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitNoWindow = 3;

struct CommandLine {
  std::string fx;
  std::string lang;
  bool preview_welcome = false;
  bool browser = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: quorel [-fx full|noAnim|none] [-lang ru|en|zh] [-preview-welcome] "
               "[-browser]\n"
               "  -fx               эффекты: full|noAnim|none (пусто = env QUOREL_FX > конфиг > "
               "full)\n"
               "  -lang             язык: ru|en|zh (пусто = env QUOREL_LANG > конфиг > язык "
               "системы)\n"
               "  -preview-welcome  всегда открывать окно приветствия (предпросмотр "
               "онбординга), даже если он уже пройден\n"
               "  -browser          без окон: открыть страницу в браузере по напечатанному "
               "адресу\n");
}

// Single-dash options as "-fx none" or "-fx=none" (two dashes work too).
bool ParseCommandLine(int argc, char** argv, CommandLine& out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("-")) return false;
    arg.erase(0, arg.starts_with("--") ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    if (arg == "preview-welcome" || arg == "browser") {
      const bool on = !has_value || value == "true" || value == "1";
      (arg == "browser" ? out.browser : out.preview_welcome) = on;
      continue;
    }
    if (arg != "fx" && arg != "lang") return false;
    if (!has_value) {
      if (i + 1 >= argc) return false;
      value = argv[++i];
    }
    (arg == "fx" ? out.fx : out.lang) = value;
  }
  return true;
}

// Where the workspace came from, as the log says it.
std::string_view WorkspaceSourceWords(std::string_view source) {
  if (source == "chosen") return "выбрана пользователем";
  if (source == "launch") return "папка запуска";
  if (source == "moved") return "перенесена из папки программы";
  if (source == "default") return "по умолчанию";
  return source;
}

// The window layer once it has connected to the display; null in browser
// mode (where GTK is never loaded).
WindowModule* g_windows_ready = nullptr;

// The program's own session bus, where the display came without one. It
// goes last, after the windows and everything else that may use it, and
// also when the program ends through exit().
std::unique_ptr<OwnSessionBus> g_own_bus;

// Gives the windows a session bus of the program's own, so that the one
// their libraries would start instead (with the accessibility services on
// it) is not left running after the program.
void StartOwnSessionBus() {
  base::Result<std::unique_ptr<OwnSessionBus>> bus = OwnSessionBus::Start(base::Environ());
  if (!bus) {
    base::Log("desktop", "шины сеанса нет, и своя не запустилась ({})", bus.error().What());
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
  g_own_bus = std::move(*bus);
}

// A quit request that may come before there is anything to quit: it is
// kept and carried out once the quit function is set.
class DeferredQuit {
 public:
  void Request() {
    std::function<void()> quit;
    {
      std::lock_guard lock(mu_);
      requested_ = true;
      quit = quit_;
    }
    if (quit) quit();
  }
  void Set(std::function<void()> quit) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      quit_ = quit;
      now = requested_ && quit_ != nullptr;
    }
    if (now) quit();
  }

 private:
  std::mutex mu_;
  bool requested_ = false;
  std::function<void()> quit_;
};

[[noreturn]] void FatalStartup(const std::string& error) {
  base::Log("startup", "{}", error);
  const std::filesystem::path log = WriteStartupErrorLog(UserFolder(), error);
  const std::string text = StartupErrorText(error, log);
  if (g_windows_ready != nullptr) {
    g_windows_ready->ShowError("quorel — не удалось запуститься", text);
  } else {
    std::fprintf(stderr, "quorel — не удалось запуститься\n%s\n", text.c_str());
  }
  std::exit(kExitFailure);
}

// A process started by RestartApp waits for the one that started it.
void WaitForRelaunchParent() {
  const char* v = std::getenv("QUOREL_RELAUNCH_PID");
  if (v == nullptr || *v == '\0') return;
  const std::string value = v;
  ::unsetenv("QUOREL_RELAUNCH_PID");
  char* end = nullptr;
  const long pid = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || pid <= 0) {
    base::Log("single-instance", "QUOREL_RELAUNCH_PID={} не разобран — ожидание пропущено",
              base::Quote(value));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() >= deadline) {
      base::Log("single-instance", "процесс {} не завершился за 20s — продолжаем запуск", pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Starts this program again with the same arguments.
base::Result<> Relaunch(int argc, char** argv) {
  return RelaunchProgram(InstallDir() / "quorel", std::vector<std::string>(argv + 1, argv + argc));
}

// The second start hands over to the running program and ends (exit 0).
std::unique_ptr<SingleInstance> ClaimOrHandOver() {
  const std::filesystem::path folder = InstanceFolder();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto claimed = SingleInstance::Claim(folder);
    if (claimed) return std::move(*claimed);
    if (!claimed.error().Is(kInstanceRunning)) FatalStartup(claimed.error().What());
    base::Result<> told = SingleInstance::NotifyRunning(folder);
    if (told) {
      base::Log("single-instance", "quorel уже запущен — его окно поднято");
      std::exit(0);
    }
    // The holder is starting or ending: try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  FatalStartup("single instance: another quorel holds the lock but does not answer");
}

std::filesystem::path WebDataFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::filesystem::path(data) / "quorel" / "webview";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "quorel" / "webview";
  }
  return apppaths::UserDir() / "webview";
}

int Main(int argc, char** argv) {
  ConfigureHeap();
  ::signal(SIGPIPE, SIG_IGN);
  CommandLine cl;
  if (!ParseCommandLine(argc, argv, cl)) {
    Usage();
    return 2;
  }
  const EnvLookup env = ProcessEnv();
  const bool has_display = !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty();
  const bool browser = cl.browser || !has_display;

  // The windows must be able to open before anything else is done.
  if (!browser) {
    if (!HasSessionBus(env)) StartOwnSessionBus();
    base::Result<WindowModule*> module = LoadWindowModule();
    if (!module) {
      std::fprintf(stderr, "quorel: %s\n", module.error().What().c_str());
      return kExitNoWindow;
    }
    if (!(*module)->Init(&argc, &argv)) {
      std::fprintf(stderr,
                   "quorel: не удалось открыть окно (GTK/WebKit не запускается на этом "
                   "дисплее).\nЗапустите quorel с ключом -browser, чтобы открыть его в "
                   "браузере.\n");
      return kExitNoWindow;
    }
    g_windows_ready = *module;
  }
  // Without windows, SIGINT and SIGTERM end the program the way quitting
  // does. Libraries may have started threads before main that keep the
  // signals unblocked, so a handler (not a signal mask) takes them; a signal
  // that comes before the program can quit is kept until it can.
  DeferredQuit deferred_quit;
  std::unique_ptr<QuitSignals> quit_signals;
  if (browser) {
    auto installed = QuitSignals::Install([&deferred_quit](int) { deferred_quit.Request(); });
    if (!installed) FatalStartup(installed.error().What());
    quit_signals = std::move(*installed);
  }

  WaitForRelaunchParent();
  std::unique_ptr<SingleInstance> instance = ClaimOrHandOver();

  const WelcomeConfig welcome = LoadWelcomeConfig(WelcomePath());
  const std::string effects = SettleEffects(cl.fx, env, welcome.effects);
  const std::string lang = SettleLang(cl.lang, env, welcome.lang);
  const WorkspaceResolution ws = ResolveWorkspace(welcome, CurrentWorkspaceFolders());
  const std::filesystem::path db_path = DefaultDbPath();
  apppaths::SetRoot(ws.path);
  base::Log("startup", "quorel {}: рабочая папка {} ({}), база {}", buildinfo::String(), ws.path,
            WorkspaceSourceWords(ws.source), db_path.string());

  auto [background, cancel_background] = base::WithCancel(base::Context::Background());

  App app(effects, lang);
  app.SetWelcomePath(WelcomePath());
  app.SetWorkspace(ws);
#if defined(QUOREL_HAVE_APP)
  quorel::app::BuildConfig build_config;
  build_config.db_path = db_path.string();
  build_config.workspace = ws.path;
  const auto build_start = std::chrono::steady_clock::now();
  auto built = quorel::app::Build(background, std::move(build_config));
  if (!built) FatalStartup("bootstrap: " + built.error().What());
  base::Log("startup", "служба собрана за {} мс",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  build_start)
                .count());
  if ((*built)->cron() != nullptr) (*built)->cron()->Start(background);
  if ((*built)->service() != nullptr) app.SetService(MakeServiceBindings(*(*built)->service()));
  app.SetTrustWarnings((*built)->warnings());
#endif
  app.SetRestarter([argc, argv] { return Relaunch(argc, argv); });

  // Modules, self-update and the visibility guard.
  ShellPartsConfig parts_config;
  parts_config.workspace = ws.path;
  parts_config.args.assign(argv + 1, argv + argc);
  parts_config.quit = [&app] { app.Quit(); };
#if defined(QUOREL_HAVE_APP)
  parts_config.mcp = (*built)->mcp();
  parts_config.workspace_trusted = quorel::app::WorkspaceConfigTrusted();
  if (agent::Agent* agent = (*built)->agent(); agent != nullptr) {
    parts_config.refresh_mcp = [agent](const std::string& id) { agent->RefreshMCP(id); };
  }
  if (quorel::app::Service* svc = (*built)->service(); svc != nullptr) {
    parts_config.diag = [svc](const VisEntry& e) {
      svc->DiagPush(quorel::app::DiagEntry{
          .type = "window", .code = e.code, .message = e.message, .meta = e.meta});
    };
  }
#endif
  ShellParts parts(std::move(parts_config));
#if defined(QUOREL_HAVE_APP)
  // From here a fatal error leaves its report in the state folder; the report
  // the previous run left there becomes one diagnostic entry.
  if (!quorel::diag::CrashGate::Get().Install(apppaths::Dir())) {
    base::Log("startup", "файл отчёта о сбое не подготовлен в {}", apppaths::Dir().string());
  }
  if (quorel::app::Service* svc = (*built)->service(); svc != nullptr) svc->DrainPendingPanic();
#endif

  const std::string token = base::RandomHex(32);
  Bindings bindings;
  app.Register(bindings);
  parts.Register(bindings);
  {
    TeamChatDeps tc;
    tc.fallback_relay = [] {
      const char* v = std::getenv("TEAMCHAT_RELAY_URL");
      return std::string(base::TrimSpace(v != nullptr ? v : ""));
    };
#if defined(QUOREL_HAVE_APP)
    tc.service = (*built)->service() != nullptr;
    tc.store = (*built)->teamchat();
    if (agent::Agent* agent = (*built)->agent(); agent != nullptr) {
      tc.provider = [agent] { return agent->Provider(); };
    }
    if (teamsync::SyncService* sync = (*built)->teamchat_sync(); sync != nullptr) {
      tc.path = TeamChatSyncPath(*sync);
      tc.mark_active = [](std::string_view room_id) { teamchat::MarkRoomActive(room_id); };
    }
#endif
    RegisterTeamChatBindings(bindings, std::move(tc));
  }
  // The same port as last time where it is free, so the page keeps its
  // stored settings from start to start.
  auto server = StartBridgeOnStablePort(
      {.token = token,
       .call = [&bindings](const base::Context& ctx, std::string_view op,
                           const nlohmann::json& args,
                           const std::optional<BridgeServer::Bytes>& bytes) {
         return bindings.Call(ctx, op, args, bytes);
       },
       .max_body = size_t{80} << 20,
       .port = 0},
      PagePortPath());
  if (!server) FatalStartup(server.error().What());
  BridgeServer& bridge = **server;
  Emitter emitter = [&bridge](const WireEvent& e) { bridge.Emit("main", "chat", e); };
  // Team-chat change notices go to the main window as they come; while it
  // has no event socket they are dropped (the page fetches again anyway).
  TeamChatBridge teamchat_bridge;
  const auto start_teamchat_bridge = [&bridge, &teamchat_bridge] {
    teamchat_bridge.Start(
        [&bridge](const nlohmann::json& notice) { bridge.Emit("main", "teamchat", notice); });
  };
  parts.SetBridge(&bridge);

  if (browser) {
    const std::string address =
        // frame=browser: no window of ours around the page, so it shows no window buttons.
        WindowAddress(bridge.Origin(), "main", effects, lang, false) + "&frame=browser#token=" +
        token;
    BrowserShell shell(address);
    app.SetWindows(&shell, emitter);
    start_teamchat_bridge();
    parts.Entered(nullptr, "main");
    instance->SetOnSecondLaunch([&app] { app.ShowMainWindow(); });
    deferred_quit.Set([&app] { app.Quit(); });
    std::printf("quorel: open %s\n", address.c_str());
    std::fflush(stdout);
    shell.Wait();
    deferred_quit.Set(nullptr);
    app.SetWindows(nullptr, nullptr);
    instance->SetOnSecondLaunch(nullptr);
  } else {
    DesktopWindows* desktop_windows = nullptr;
    const std::string origin = bridge.Origin();
    std::unique_ptr<DesktopWindows> windows = g_windows_ready->Open({
        .origin = origin,
        .welcome_address = WindowAddress(origin, "welcome", effects, lang, cl.preview_welcome),
        .main_address = WindowAddress(origin, "main", effects, lang, false),
        .welcome_script = BridgeScript(origin, token, "welcome"),
        .main_script = BridgeScript(origin, token, "main"),
        .effects = effects,
        .lang = lang,
        .web_data = WebDataFolder(),
        .debug = env("QUOREL_DEBUG") == "1",
        .on_close = [&app] { std::thread([&app] { app.Quit(); }).detach(); },
        .on_tray_open = [&app] { app.ShowMainWindow(); },
        .on_tray_quit = [&app] { std::thread([&app] { app.Quit(); }).detach(); },
        .on_enter =
            [&parts, &desktop_windows](const std::string& label) {
              if (desktop_windows != nullptr) {
                parts.Entered(desktop_windows->Native(label), label);
              }
            },
    });
    if (!windows) FatalStartup("windows: the window layer did not start");
    DesktopWindows& shell = *windows;
    desktop_windows = &shell;
    // A window is entered (and watched) once it is shown: the welcome
    // window first, unless its page goes on to the main window at once.
    parts.SetWindows(&shell, shell.Native("main"));
    app.SetWindows(&shell, emitter);
    start_teamchat_bridge();
    instance->SetOnSecondLaunch([&app] { app.ShowMainWindow(); });
    shell.SetupTray();
    shell.OnQuitSignal([&app] { app.Quit(); });
    if (std::string script_path = env("QUOREL_DRIVE_SCRIPT"); !script_path.empty()) {
      base::Result<std::string> script = base::ReadFile(script_path, 4 << 20);
      if (!script) {
        base::Log("driver", "QUOREL_DRIVE_SCRIPT={} не прочитан ({})", base::Quote(script_path),
                  script.error().What());
      } else if (!script->empty()) {
        base::Log(
            "driver",
            "QUOREL_DRIVE_SCRIPT активен: сценарий ({} байт) вводится в главное окно каждые 1.2s",
            script->size());
        shell.RunScriptEvery(*script, std::chrono::milliseconds(1200));
      }
    }
    shell.Run();
    parts.StopWatches();
    desktop_windows = nullptr;
    app.SetWindows(nullptr, nullptr);
    instance->SetOnSecondLaunch(nullptr);
    windows.reset();
  }

  // Shutdown: background work first, then the page's calls, then the turns
  // and the service.
  base::Log("startup", "завершение: фоновые задачи, вызовы страницы, ходы, модули, сервис");
  cancel_background();
  teamchat_bridge.Stop();
  const size_t abandoned = bridge.Close();
  // Even with a call abandoned, the stores and services close as usual, so
  // that their queued writes reach the disk; the abandoned call may meet
  // them closed, and its answer is never awaited (the process ends below).
  app.Close();
  parts.Shutdown();
#if defined(QUOREL_HAVE_APP)
  (*built)->Close();
#endif
  g_own_bus.reset();
  base::Log("startup", "quorel завершён");
  if (abandoned > 0) {
    // A page's call that did not stop when asked still runs in what is
    // destroyed on the way out: the process ends here instead.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace quorel::desktop

int main(int argc, char** argv) { return quorel::desktop::Main(argc, argv); }
