/*
 * Stands in for a window by printing the page's address and letting one thread sleep until Quit
 * sets a flag under the lock.
 */
#include "desktop/windows/browser_shell.h"

#include <cstdio>

namespace quorel::desktop {

void BrowserShell::Wait() {
  std::unique_lock lock(mu_);
  // Testing quit_ under the lock covers a Quit that came before Wait, which then returns at once.
  cv_.wait(lock, [&] { return quit_; });
}

void BrowserShell::ShowMain() {
  std::printf("quorel: open %s\n", address_.c_str());
  std::fflush(stdout);
}

void BrowserShell::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

base::Result<std::string> BrowserShell::PickFolder(const std::string&, const std::string&) {
  return base::Fail(base::kUnavailable, "нативный диалог недоступен");
}

base::Result<std::string> BrowserShell::PickFile(const std::string&, const std::string&,
                                                 const std::vector<std::string>&) {
  return base::Fail(base::kUnavailable, "нативный диалог недоступен");
}

}  // namespace quorel::desktop
