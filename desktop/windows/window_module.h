#pragma once
// The window layer as the program sees it. GTK and WebKitGTK (with their
// ~190 libraries) live in a module of their own that the program carries and
// loads only when it opens windows, so browser mode never maps them. Nothing
// here includes a GTK header.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/windows/native_window.h"
#include "desktop/windows/window_shell.h"
#include "internal/base/result.h"

namespace quorel::desktop {

struct WindowOptions {
  std::string origin;            // "http://127.0.0.1:<port>": navigation stays on it
  std::string welcome_address;   // the welcome window's page
  std::string main_address;      // the main window's page
  std::string welcome_script;    // run at document start in the welcome page (the bridge token)
  std::string main_script;       // the same for the main page
  std::string effects;           // "none" keeps the windows opaque
  std::string lang;              // the tray's texts
  std::filesystem::path web_data;  // the persistent web-data folder
  bool debug = false;              // the web inspector
  // Called (on the main thread) when the user closes a window: the program quits.
  std::function<void()> on_close;
  // The tray's two items.
  std::function<void()> on_tray_open;
  std::function<void()> on_tray_quit;
  // Called (on the main thread) after a window is entered: "main" or "auth".
  std::function<void(const std::string& label)> on_enter;
};

// The two windows and their loop. Create and Run on the main thread; the
// WindowShell members may be called from any thread.
class DesktopWindows : public WindowShell {
 public:
  // Runs the window loop until Quit.
  virtual void Run() = 0;
  // Sets up the tray icon and its menu.
  virtual void SetupTray() = 0;
  // The window "main" or "auth"; null for another label. Owned by this object.
  virtual NativeWindow* Native(const std::string& label) = 0;
  // `fn` runs on the window loop on every SIGINT and SIGTERM.
  virtual void OnQuitSignal(std::function<void()> fn) = 0;
  // Runs `script` in the main page now and then every `every`.
  virtual void RunScriptEvery(const std::string& script, std::chrono::milliseconds every) = 0;
};

class WindowModule {
 public:
  virtual ~WindowModule() = default;
  // Connects to the display; false when no window can open there.
  virtual bool Init(int* argc, char*** argv) = 0;
  // A modal error box (after a successful Init).
  virtual void ShowError(const std::string& title, const std::string& text) = 0;
  // Builds both windows (hidden) and starts loading their pages.
  virtual std::unique_ptr<DesktopWindows> Open(WindowOptions options) = 0;
};

// Loads the window module carried in the program (once; it stays loaded).
base::Result<WindowModule*> LoadWindowModule();

// The entry the module exports; `log_line` writes a line to the program's log.
inline constexpr int kWindowModuleVersion = 2;
using WindowModuleEntry = WindowModule* (*)(int version, void (*log_line)(std::string_view));
inline constexpr const char* kWindowModuleEntryName = "quorel_window_module";

}  // namespace quorel::desktop
