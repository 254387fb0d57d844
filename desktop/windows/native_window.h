#pragma once
// One web-view window as the visibility guard and the chat sidecar use it.
// Every member may be called from any thread; each waits for the window
// loop to do the work.

#include <functional>
#include <optional>
#include <string>

namespace quorel::desktop {

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const Rect&) const = default;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void ExecJS(const std::string& script) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  virtual bool IsVisible() = 0;
  virtual bool IsMinimised() = 0;
  virtual bool IsMaximised() = 0;
  virtual void Maximise() = 0;
  virtual void Unmaximise() = 0;
  virtual Rect Bounds() = 0;
  virtual void SetSize(int w, int h) = 0;
  virtual void Move(int x, int y) = 0;
  // The work area of the monitor the window is on; nothing when unknown.
  virtual std::optional<Rect> WorkArea() = 0;
  virtual void SetKeepAbove(bool on) = 0;
  // Called (on the window loop) when the window is shown, restored,
  // un-minimised or focused.
  virtual void OnShownOrFocused(std::function<void()> fn) = 0;
};

}  // namespace quorel::desktop
