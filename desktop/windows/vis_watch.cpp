/*
 * Runs one watch thread per window label, which wakes on a timer or a signal, judges the page's
 * last report with a VisGuard and repairs the window through Act. Report stores what the page says
 * and wakes the watch when the state changed; window events boost a running watch or start one.
 * Page state, report times and report counts are kept by label under mu_, while shown_at_ and
 * self_act_at_ are shared by all windows. Where both locks are held, mu_ is taken before a
 * Watcher's own mutex, and window calls are made with neither held.
 */
#include "desktop/windows/vis_watch.h"

#include <atomic>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::desktop {

struct VisibilityGuard::Watcher {
  std::mutex mu;
  std::condition_variable cv;
  bool kick = false;
  bool boost = false;
  bool done = false;
  // Set by the watch thread as its last step: the thread can be joined at once.
  std::atomic<bool> ended{false};

  // The flag is set under the mutex the watch waits with, so a signal sent just before the wait
  // begins is not lost.
  void Signal(bool VisibilityGuard::Watcher::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;  // a pending signal absorbs the new one
    cv.notify_all();
  }
};

VisibilityGuard::VisibilityGuard(DiagFunc diag, VisDebug debug, VisTimings timings, ProbeFunc probe)
    : diag_(std::move(diag)), probe_(std::move(probe)), debug_(debug), t_(timings) {}

VisibilityGuard::~VisibilityGuard() { Stop(); }

// The threads are joined after mu_ is released, because a watch takes mu_ on its way out. A watch
// inside a window call ends only when that call returns. A second call finds nothing to join, so
// the destructor may follow an explicit Stop.
void VisibilityGuard::Stop() {
  std::vector<WatchThread> threads;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [label, w] : watchers_) w->Signal(&Watcher::done);
    watchers_.clear();
    threads.swap(threads_);
  }
  for (WatchThread& t : threads) t.thread.join();
}

void VisibilityGuard::Report(std::string_view state, std::string_view label) {
  if (!ValidPageVisState(state) || !ValidWindowLabel(label)) return;
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard lock(mu_);
    std::string key(label);
    // A label without an entry yet, or one just cleared by Act, holds an empty state, so its next
    // report counts as a change even if it is "hidden" again.
    bool changed = page_vis_[key] != state;
    page_vis_[key] = std::string(state);
    last_report_[key] = Clock::now();
    ++reports_[key];
    if (changed) {
      auto it = watchers_.find(key);
      if (it != watchers_.end()) w = it->second;
    }
  }
  if (w) w->Signal(&Watcher::kick);
}

// Replaces the label's current watch, if there is one. mu_ is held to the end, so the new thread,
// which needs it first, cannot look at the maps before its own entry is in place.
void VisibilityGuard::RunWindowWatch(NativeWindow* window, const std::string& label) {
  if (window == nullptr) return;
  auto w = std::make_shared<Watcher>();
  std::lock_guard lock(mu_);
  if (closing_) return;
  page_vis_[label].clear();
  shown_at_ = Clock::now();
  last_report_[label] = shown_at_;
  reports_[label] = 0;
  if (auto old = watchers_.find(label); old != watchers_.end()) old->second->Signal(&Watcher::done);
  watchers_[label] = w;
  // Watches replaced earlier have ended by now or soon will: join those that
  // have, so every window entry does not leave a finished thread behind.
  std::erase_if(threads_, [](WatchThread& t) {
    // A thread that has not ended may be waiting for mu_, held here, so joining it would deadlock.
    if (!t.watcher->ended) return false;
    t.thread.join();
    return true;
  });
  threads_.push_back({w, std::thread([this, window, label, w] {
                        // An exception that left the thread function would end the whole program.
                        try {
                          WatchLoop(window, label, w);
                        } catch (const std::exception& e) {
                          base::Log("desktop", "наблюдение за окном {} прервано ({})",
                                    base::Quote(label), e.what());
                        }
                        w->ended = true;
                      })});
}

void VisibilityGuard::RegisterWindowEvents(NativeWindow* window, const std::string& label) {
  if (window == nullptr) return;
  // The callback keeps bare pointers, so the guard and the window must both outlive its last call.
  window->OnShownOrFocused([this, window, label] { OnWindowEvent(window, label); });
}

void VisibilityGuard::OnWindowEvent(NativeWindow* window, const std::string& label) {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard lock(mu_);
    // Act's own Show and Focus raise these events too; taken as the user's, they would renew the
    // fast polls and the probe allowance after each repair.
    if (closing_ || Clock::now() - self_act_at_ < t_.self_act) return;
    auto it = watchers_.find(label);
    if (it != watchers_.end()) w = it->second;
  }
  if (w) {
    w->Signal(&Watcher::boost);
  } else {
    RunWindowWatch(window, label);
  }
}

// Must be called without mu_: the window calls wait for the window loop, which may itself be in
// OnWindowEvent waiting for mu_. The state is cleared so that the next judgement rests on a report
// made after the repair, and the time is set first so that the events it causes are ignored.
void VisibilityGuard::Act(NativeWindow* window, const std::string& label, bool hard) {
  {
    std::lock_guard lock(mu_);
    page_vis_[label].clear();
    self_act_at_ = Clock::now();
  }
  if (hard) window->Hide();
  window->Show();
  window->Focus();
}

void VisibilityGuard::WatchLoop(NativeWindow* window, std::string label,
                                std::shared_ptr<Watcher> self) {
  VisGuard guard;
  guard.silence = t_.silence;
  guard.debug = debug_.on;
  int seen_reports = 0;
  {
    std::lock_guard lock(mu_);
    seen_reports = reports_[label];
  }
  int fast_left = kVisWatchTicks;
  int silent_probes = 0;
  bool was_shown = false;
  bool debug_sent = false;
  std::chrono::milliseconds wait = t_.settle;
  for (;;) {
    {
      std::unique_lock lock(self->mu);
      self->cv.wait_for(lock, wait, [&] { return self->kick || self->boost || self->done; });
      if (self->done) return;
      if (self->boost) {
        fast_left = kVisWatchTicks;
        silent_probes = 0;
      } else if (self->kick) {
        // From idle, two quick polls follow the wake-up, so a newly hidden page fills the streak
        // of two without an idle wait between.
        fast_left = std::max(fast_left, kVisKickBurst);
      }
      self->kick = self->boost = false;
    }
    std::string state;
    Clock::time_point shown_at, last_report;
    int reports = 0;
    {
      std::lock_guard lock(mu_);
      auto it = watchers_.find(label);
      // Catches a watch replaced between the test of done and this lock.
      if (it == watchers_.end() || it->second != self) return;
      state = page_vis_[label];
      shown_at = shown_at_;
      reports = reports_[label];
    }
    bool shown = window->IsVisible() && !window->IsMinimised();
    {
      std::lock_guard lock(mu_);
      // Time off screen is no silence: the clock starts again until the window has been seen shown
      // on two wake-ups in a row.
      if (!shown || !was_shown) last_report_[label] = Clock::now();
      last_report = last_report_[label];
    }
    auto now = Clock::now();
    // A page may rightly be hidden in a window that is minimised or not shown, so nothing is
    // judged then.
    if (shown && now - shown_at >= t_.settle) {
      switch (ObserveVisibility(guard, state)) {
        case VisAction::kNone:
          break;
        case VisAction::kReshow:
          Act(window, label, false);
          if (diag_) diag_(VisGuardEntry("reshow", label, guard));
          break;
        case VisAction::kHardNudge:
          Act(window, label, true);
          if (diag_) diag_(VisGuardEntry("nudged", label, guard));
          break;
        case VisAction::kGiveUp:
          if (diag_) diag_(VisGuardEntry("unrepaired", label, guard));
          break;
      }
      auto silent_for = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report);
      VisSilence s = ApplyPageSilence(guard, silent_for);
      if (s.report) {
        if (s.nudged) Act(window, label, true);
        if (diag_)
          diag_(VisGuardEntry("probe-silent", label, guard, VisSilenceMeta{silent_for, s.nudged}));
      }
      // Sent once per watch and ahead of the probe, so that the probe's first report can already
      // carry the forced state.
      if (debug_.on && !debug_sent) {
        debug_sent = true;
        window->ExecJS(VisDebugHideJS(debug_.seconds));
      }
      // Probing stops after 12 probes without a new report; a report or a boost allows 12 more.
      if (reports != seen_reports) silent_probes = 0;
      if (silent_probes < kVisSilentProbeLimit) {
        seen_reports = reports;
        if (!probe_ || !probe_(label)) window->ExecJS(VisProbeJS(label));
        ++silent_probes;
      }
    }
    // The clock is read anew because the repairs and window calls above may have taken a while.
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shown_at);
    wait = NextVisWait(since, fast_left, t_.settle, t_.interval, t_.idle);
    was_shown = shown;
  }
}

}  // namespace quorel::desktop
