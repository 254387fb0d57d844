#pragma once
// What the bound object asks of the windows: switching between the welcome
// and the main window, minimising, maximising, hiding to the tray, quitting,
// and the folder and file dialogs. Implemented by the GTK windows and, without a
// display, by the browser mode. Every member may be called from any thread.

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace quorel::desktop {

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Reloads the main window's page, shows and focuses it, hides the welcome window.
  virtual void EnterMain() = 0;
  // Shows and focuses the welcome window, hides the main window.
  virtual void EnterWelcome() = 0;
  virtual void Minimize() = 0;
  virtual void ToggleMaximise() = 0;
  // Hides the main window to the tray; where no tray host exists the window
  // is minimised instead, so the program never loses its last window.
  virtual void HideMain() = 0;
  // Shows the main window, un-minimises and focuses it.
  virtual void ShowMain() = 0;
  // Ends the window loop (the program then shuts down).
  virtual void Quit() = 0;
  // Runs `script` in the main window's page.
  virtual void RunScript(const std::string& script) = 0;
  // The folder dialog: the chosen folder, or empty when cancelled;
  // "нативный диалог недоступен" without a display.
  virtual base::Result<std::string> PickFolder(const std::string& title,
                                               const std::string& start) = 0;
  // The single-file open dialog with one filter named `filter_name` of
  // `patterns` ("*.png", ...): the chosen file, or empty when cancelled;
  // "нативный диалог недоступен" without a display.
  virtual base::Result<std::string> PickFile(const std::string& title,
                                             const std::string& filter_name,
                                             const std::vector<std::string>& patterns) = 0;
};

}  // namespace quorel::desktop
