#pragma once
// The two windows of the program, GTK 3 with WebKitGTK: the welcome window
// and the main window, both loading the page from the loopback server with
// one persistent web-data folder and origin. The per-launch token reaches the
// page through a user script run at document start in the top frame of our
// own origin only. A window is shown once its page has loaded, over the
// page's own background colour; the welcome page's web view is dropped
// while the main window is in use. Where the machine has no GPU, the pages
// are drawn without GL compositing. Also the tray icon. Create and Run on the
// main thread after gtk_init_check; the WindowShell members may be called
// from any thread. Part of the window module (see window_module.h).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/windows/native_window.h"
#include "desktop/windows/window_module.h"
#include "internal/base/result.h"

namespace quorel::desktop {

// The tray's texts for a language: {open item, quit item}.
std::pair<std::string, std::string> TrayLabels(const std::string& lang);

class GtkWindows final : public DesktopWindows {
 public:
  static std::unique_ptr<GtkWindows> Create(WindowOptions options);
  ~GtkWindows() override;

  void Run() override;
  // Runs `fn` on the main thread (at once when called there).
  static void RunOnMain(std::function<void()> fn);
  // Whether a tray host (StatusNotifierWatcher) is present on the session bus.
  bool HasTrayHost() const;
  void SetupTray() override;
  NativeWindow* Native(const std::string& label) override;
  void OnQuitSignal(std::function<void()> fn) override;
  void RunScriptEvery(const std::string& script, std::chrono::milliseconds every) override;

  void EnterMain() override;
  void EnterWelcome() override;
  void Minimize() override;
  void ToggleMaximise() override;
  void HideMain() override;
  void ShowMain() override;
  void Quit() override;
  void RunScript(const std::string& script) override;
  base::Result<std::string> PickFolder(const std::string& title, const std::string& start) override;
  base::Result<std::string> PickFile(const std::string& title, const std::string& filter_name,
                                     const std::vector<std::string>& patterns) override;

  struct Impl;

 private:
  explicit GtkWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::desktop
