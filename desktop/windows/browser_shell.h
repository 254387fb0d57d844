#pragma once
// The program without a display: no windows; the page runs in the user's
// browser from the printed address. Window operations do nothing; quitting
// wakes the thread that waits in Wait. Thread-safe.

#include <condition_variable>
#include <mutex>
#include <string>

#include "desktop/windows/window_shell.h"

namespace quorel::desktop {

class BrowserShell final : public WindowShell {
 public:
  explicit BrowserShell(std::string address) : address_(std::move(address)) {}

  // Blocks until Quit.
  void Wait();

  void EnterMain() override {}
  void EnterWelcome() override {}
  void Minimize() override {}
  void ToggleMaximise() override {}
  void HideMain() override {}
  // Prints the address again: the way back to the page without a window.
  void ShowMain() override;
  void Quit() override;
  void RunScript(const std::string&) override {}
  base::Result<std::string> PickFolder(const std::string&, const std::string&) override;
  base::Result<std::string> PickFile(const std::string&, const std::string&,
                                     const std::vector<std::string>&) override;

 private:
  const std::string address_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace quorel::desktop
