/*
 * Turns the main window into a chat column and back. Enter saves the bounds and the maximised
 * state, then docks the window; Leave takes them out again and restores them. The on_ flag pairs
 * the two, so a repeated call changes nothing.
 */
#include "desktop/windows/chat_sidecar.h"

#include <algorithm>

namespace quorel::desktop {

// A 1280x800 area at 0,0 gives x 840, y 0, 440 wide and 792 high.
Rect SidecarBounds(const Rect& wa) {
  int w = std::min(wa.w, kChatSidecarWidth);
  return Rect{wa.x + wa.w - w, wa.y, w, wa.h - kChatSidecarMargin};
}

void ChatSidecar::SetWindow(NativeWindow* window) {
  std::lock_guard lock(mu_);
  window_ = window;
}

NativeWindow* ChatSidecar::Window() {
  std::lock_guard lock(mu_);
  return window_;
}

bool ChatSidecar::On() {
  std::lock_guard lock(mu_);
  return on_;
}

void ChatSidecar::Enter(const std::string& module) {
  NativeWindow* w = Window();
  if (w == nullptr) return;
  // The window is queried before mu_ is taken, because such a call may wait for the window loop.
  bool maximised = w->IsMaximised();
  Rect before = w->Bounds();
  {
    std::lock_guard lock(mu_);
    // A second Enter must not overwrite before_ with the column's own bounds.
    if (on_) return;
    on_ = true;
    maximised_ = maximised;
    before_ = before;
  }
  if (maximised) w->Unmaximise();
  // Where the window cannot place itself (Wayland) the move is ignored and
  // the column is only a resize.
  if (auto wa = w->WorkArea()) {
    Rect r = SidecarBounds(*wa);
    w->SetSize(r.w, r.h);
    w->Move(r.x, r.y);
  }
  w->SetKeepAbove(true);
  if (emit_) emit_(nlohmann::json{{"on", true}, {"module", module}});
}

void ChatSidecar::Leave(const std::string& module) {
  NativeWindow* w = Window();
  if (w == nullptr) return;
  Rect before;
  bool maximised = false;
  {
    std::lock_guard lock(mu_);
    if (!on_) return;
    on_ = false;
    before = before_;
    maximised = maximised_;
    before_ = {};
    maximised_ = false;
  }
  w->SetKeepAbove(false);
  w->SetSize(before.w, before.h);
  w->Move(before.x, before.y);
  if (maximised) w->Maximise();
  if (emit_) emit_(nlohmann::json{{"on", false}, {"module", module}});
}

}  // namespace quorel::desktop
