#pragma once
// The two windows of the program, GTK 3 with WebKitGTK: the welcome window
// and the main window, both loading the page from the loopback server with
// one persistent web-data folder and origin. The per-launch token reaches the
// page through a user script run at document start in the top frame of our
// own origin only. Also the tray icon. Create and Run on the main thread
// after gtk_init_check; the WindowShell members may be called from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/native_window.h"
#include "desktop/window_shell.h"
#include "internal/base/result.h"

namespace quorel::desktop {

struct GtkWindowsOptions {
  std::string origin;  // "http://127.0.0.1:<port>"
  std::string token;
  std::string effects;
  std::string lang;
  bool preview_welcome = false;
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

// The address of a window's page: "/?view=…&env=quorel-desktop&window=…".
std::string WindowAddress(const std::string& origin, const std::string& window,
                          const std::string& effects, const std::string& lang,
                          bool preview_welcome);

// The tray's texts for a language: {open item, quit item}.
std::pair<std::string, std::string> TrayLabels(const std::string& lang);

class GtkWindows final : public WindowShell {
 public:
  static base::Result<std::unique_ptr<GtkWindows>> Create(GtkWindowsOptions options);
  ~GtkWindows() override;

  // Runs the window loop until Quit.
  void Run();
  // Runs `fn` on the main thread (at once when called there).
  static void RunOnMain(std::function<void()> fn);
  // Whether a tray host (StatusNotifierWatcher) is present on the session bus.
  bool HasTrayHost() const;
  // Sets up the tray icon and its menu.
  void SetupTray();
  // The window "main" or "auth" for the visibility guard and the sidecar;
  // null for another label. Owned by this object.
  NativeWindow* Native(const std::string& label);

  void EnterMain() override;
  void EnterWelcome() override;
  void Minimize() override;
  void ToggleMaximise() override;
  void HideMain() override;
  void ShowMain() override;
  void Quit() override;
  void RunScript(const std::string& script) override;
  base::Result<std::string> PickFolder(const std::string& title, const std::string& start) override;

  struct Impl;

 private:
  explicit GtkWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::desktop
