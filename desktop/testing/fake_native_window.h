/*
 * Window commands become short strings in one log or changes of a few public fields, and the
 * queries read those fields back, so a test can drive code that uses a NativeWindow and then check
 * what happened. One mutex covers the log and the state. Size, position, keep-above and callback
 * registration change state without leaving a log entry.
 */
#pragma once
// A window without a display for the tests: it records what it was asked to
// do and lets the test set what it reports. Thread-safe.

#include <mutex>
#include <string>
#include <vector>

#include "desktop/windows/native_window.h"

namespace quorel::desktop::testing {

class FakeNativeWindow final : public NativeWindow {
 public:
  void ExecJS(const std::string& script) override {
    // The log keeps the first 40 bytes of a script; on_js gets it whole, with mu released, so the
    // callback may call this window again.
    Add("js:" + script.substr(0, 40));
    if (on_js) on_js(script);
  }
  void Show() override {
    // Add takes mu itself and the mutex is not recursive, so it must return before this method
    // locks.
    Add("show");
    std::lock_guard l(mu);
    visible = true;
  }
  void Hide() override {
    Add("hide");
    std::lock_guard l(mu);
    visible = false;
  }
  void Focus() override { Add("focus"); }
  bool IsVisible() override {
    std::lock_guard l(mu);
    return visible;
  }
  bool IsMinimised() override {
    std::lock_guard l(mu);
    return minimised;
  }
  bool IsMaximised() override {
    std::lock_guard l(mu);
    return maximised;
  }
  void Maximise() override {
    Add("maximise");
    std::lock_guard l(mu);
    maximised = true;
  }
  void Unmaximise() override {
    Add("unmaximise");
    std::lock_guard l(mu);
    maximised = false;
  }
  Rect Bounds() override {
    std::lock_guard l(mu);
    return bounds;
  }
  void SetSize(int w, int h) override {
    std::lock_guard l(mu);
    bounds.w = w;
    bounds.h = h;
  }
  void Move(int x, int y) override {
    std::lock_guard l(mu);
    bounds.x = x;
    bounds.y = y;
  }
  std::optional<Rect> WorkArea() override {
    std::lock_guard l(mu);
    return work_area;
  }
  void SetKeepAbove(bool on) override {
    std::lock_guard l(mu);
    keep_above = on;
  }
  void OnShownOrFocused(std::function<void()> fn) override {
    // The callback is stored and not called by this class: a test fires it through on_event.
    std::lock_guard l(mu);
    on_event = std::move(fn);
  }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard l(mu);
    calls.clear();
  }

  std::mutex mu;
  bool visible = true;
  bool minimised = false;
  bool maximised = false;
  bool keep_above = false;
  Rect bounds{100, 100, 1200, 800};
  std::optional<Rect> work_area = Rect{0, 0, 1920, 1080};
  std::vector<std::string> calls;
  std::function<void()> on_event;
  std::function<void(const std::string&)> on_js;

 private:
  void Add(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
};

}  // namespace quorel::desktop::testing
