#pragma once
// The chat sidecar: while a module window is open, the main window becomes a
// narrow, full-height chat column at the right edge of its monitor's work
// area, kept above other windows; leaving puts back its earlier bounds.
// Thread-safe.

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/windows/native_window.h"

namespace quorel::desktop {

inline constexpr int kChatSidecarWidth = 440;
inline constexpr int kChatSidecarMargin = 8;

// The docked bounds for a work area.
Rect SidecarBounds(const Rect& work_area);

class ChatSidecar {
 public:
  // `emit` sends window event "chat-compact" to the main window.
  explicit ChatSidecar(std::function<void(const nlohmann::json&)> emit) : emit_(std::move(emit)) {}

  // The main window (borrowed; null while there is none).
  void SetWindow(NativeWindow* window);
  void Enter(const std::string& module);
  void Leave(const std::string& module);
  bool On();

 private:
  NativeWindow* Window();

  std::function<void(const nlohmann::json&)> emit_;
  std::mutex mu_;  // guards the fields below
  NativeWindow* window_ = nullptr;
  bool on_ = false;
  bool maximised_ = false;
  Rect before_;
};

}  // namespace quorel::desktop
