#pragma once
// The visibility guard at work: one watch thread per window ("main",
// "auth") that probes what the page believes about its visibility and
// repairs a shown window whose page thinks it is hidden (or stays silent).
// A probe goes to the page through the probe function when it can take it
// (the page's own event stream); else the probe script is run in the page.
// The judgement itself is vis_guard.h. Thread-safe: reports and window
// events only store and wake, never wait for a watch.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/windows/native_window.h"
#include "desktop/windows/vis_guard.h"

namespace quorel::desktop {

// The guard's clock settings; tests shorten them.
struct VisTimings {
  std::chrono::milliseconds settle = kVisSettleDelay;
  std::chrono::milliseconds interval = kVisWatchInterval;
  std::chrono::milliseconds idle = kVisIdleInterval;
  std::chrono::milliseconds silence = kVisSilenceLimit;
  std::chrono::milliseconds self_act = kVisSelfActWindow;
};

class VisibilityGuard {
 public:
  using DiagFunc = std::function<void(const VisEntry&)>;
  // Asks the page of the label's window to report; false when it cannot
  // be reached that way. Running a script in the page from the window's
  // side costs the window's process a JavaScript engine of its own (a few
  // MB held for good), so the page's event stream goes first.
  using ProbeFunc = std::function<bool(const std::string& label)>;
  VisibilityGuard(DiagFunc diag, VisDebug debug, VisTimings timings = {},
                  ProbeFunc probe = nullptr);
  // Ends every watch and waits for its thread (Stop).
  ~VisibilityGuard();
  VisibilityGuard(const VisibilityGuard&) = delete;
  VisibilityGuard& operator=(const VisibilityGuard&) = delete;

  // The probe's report; anything but an exact state and a plain label is dropped.
  void Report(std::string_view state, std::string_view label);
  // Begins a new watch of the window (borrowed until the guard ends).
  void RunWindowWatch(NativeWindow* window, const std::string& label);
  // Boosts the label's watch (or begins one) on the window's show, restore
  // and focus events, unless the guard itself just acted.
  void RegisterWindowEvents(NativeWindow* window, const std::string& label);
  // Ends every watch and waits for its thread; no watch begins afterwards.
  // Idempotent.
  void Stop();

  struct Watcher;

 private:
  void WatchLoop(NativeWindow* window, std::string label, std::shared_ptr<Watcher> self);
  void OnWindowEvent(NativeWindow* window, const std::string& label);
  void Act(NativeWindow* window, const std::string& label, bool hard);

  DiagFunc diag_;
  ProbeFunc probe_;
  VisDebug debug_;
  VisTimings t_;
  using Clock = std::chrono::steady_clock;

  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::string> page_vis_;
  std::map<std::string, Clock::time_point> last_report_;
  std::map<std::string, int> reports_;
  std::map<std::string, std::shared_ptr<Watcher>> watchers_;
  Clock::time_point shown_at_{};
  Clock::time_point self_act_at_{};
  bool closing_ = false;
  struct WatchThread {
    std::shared_ptr<Watcher> watcher;
    std::thread thread;
  };
  std::vector<WatchThread> threads_;
};

}  // namespace quorel::desktop
