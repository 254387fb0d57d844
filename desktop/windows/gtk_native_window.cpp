/*
 * Lets any thread drive a GTK window, although GTK calls belong on the thread of the main loop.
 * Each operation is wrapped in a closure, queued through RunOnMain and awaited for a limited time,
 * with a fallback value when no answer comes. In the other direction, GTK signals for showing,
 * focusing and un-minimising arrive on the loop and end in one registered callback.
 */
#include "desktop/windows/gtk_native_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <mutex>

#include "desktop/windows/gtk_windows.h"

namespace quorel::desktop {
namespace {

constexpr auto kLoopWait = std::chrono::seconds(2);

// Runs `fn` on the loop and returns its answer, or `fallback` after kLoopWait. A false from
// IsVisible can therefore also mean that the loop did not answer.
template <class T>
T OnLoop(std::function<T()> fn, T fallback) {
  // Shared with the closure, which may still run and set the value after the waiting caller has
  // given up.
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> answer = done->get_future();
  GtkWindows::RunOnMain([fn = std::move(fn), done] { done->set_value(fn()); });
  if (answer.wait_for(kLoopWait) != std::future_status::ready) return fallback;
  return answer.get();
}

// The result is dropped, so a caller does not learn of a timeout.
void OnLoopVoid(std::function<void()> fn) {
  OnLoop<bool>(
      [fn = std::move(fn)] {
        fn();
        return true;
      },
      false);
}

class GtkNativeWindow final : public NativeWindow {
 public:
  // Constructor and destructor call GTK directly, not through OnLoop, so both belong on the loop's
  // thread. A window that is mapped and then focused can fire the callback twice.
  explicit GtkNativeWindow(GtkWidget* window) : window_(window) {
    g_signal_connect(window_, "window-state-event", G_CALLBACK(OnState), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(OnFocus), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(OnFocus), this);
  }
  // The handlers hold a plain pointer to this object, so they must be gone before it is. The
  // window has to exist still at this point.
  ~GtkNativeWindow() override { g_signal_handlers_disconnect_by_data(window_, this); }

  void ExecJS(const std::string& script) override {
    OnLoopVoid([this, script] {
      // The window's current view: the welcome window's comes and goes.
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_));
      if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) return;
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(child), script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }
  void Show() override {
    OnLoopVoid([this] {
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }
  void Hide() override {
    OnLoopVoid([this] { gtk_widget_hide(window_); });
  }
  void Focus() override {
    OnLoopVoid([this] { gtk_window_present(GTK_WINDOW(window_)); });
  }
  bool IsVisible() override {
    return OnLoop<bool>([this] { return gtk_widget_get_visible(window_) != FALSE; }, false);
  }
  bool IsMinimised() override {
    return OnLoop<bool>([this] { return (State() & GDK_WINDOW_STATE_ICONIFIED) != 0; }, false);
  }
  bool IsMaximised() override {
    return OnLoop<bool>([this] { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; },
                        false);
  }
  void Maximise() override {
    OnLoopVoid([this] { gtk_window_maximize(GTK_WINDOW(window_)); });
  }
  void Unmaximise() override {
    OnLoopVoid([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
  }
  Rect Bounds() override {
    return OnLoop<Rect>(
        [this] {
          Rect r;
          gtk_window_get_position(GTK_WINDOW(window_), &r.x, &r.y);
          gtk_window_get_size(GTK_WINDOW(window_), &r.w, &r.h);
          return r;
        },
        Rect{});
  }
  void SetSize(int w, int h) override {
    // GTK requires sizes above zero, so SetSize(0, 300) asks for 1x300.
    OnLoopVoid(
        [this, w, h] { gtk_window_resize(GTK_WINDOW(window_), std::max(1, w), std::max(1, h)); });
  }
  void Move(int x, int y) override {
    OnLoopVoid([this, x, y] { gtk_window_move(GTK_WINDOW(window_), x, y); });
  }
  std::optional<Rect> WorkArea() override {
    return OnLoop<std::optional<Rect>>(
        [this]() -> std::optional<Rect> {
          // There is no GdkWindow until the widget is realized. The empty result tells a caller
          // such as ChatSidecar::Enter to skip placing the window.
          GdkWindow* gw = gtk_widget_get_window(window_);
          GdkDisplay* display = gtk_widget_get_display(window_);
          if (gw == nullptr || display == nullptr) return std::nullopt;
          GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gw);
          if (monitor == nullptr) return std::nullopt;
          GdkRectangle wa;
          gdk_monitor_get_workarea(monitor, &wa);
          return Rect{wa.x, wa.y, wa.width, wa.height};
        },
        std::nullopt);
  }
  void SetKeepAbove(bool on) override {
    OnLoopVoid([this, on] { gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE); });
  }
  void OnShownOrFocused(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    on_event_ = std::move(fn);
  }

 private:
  // Called from closures already on the loop. An unrealized window reports no state bits, hence
  // not minimised.
  GdkWindowState State() {
    GdkWindow* gw = gtk_widget_get_window(window_);
    return gw != nullptr ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
  }
  // Copies the callback under the lock and calls it outside, so the callback may itself call
  // OnShownOrFocused without a deadlock.
  void Fire() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_event_;
    }
    if (fn) fn();
  }
  // Fires when the iconified or withdrawn bit changed and neither is set now. Un-minimising clears
  // the bit and fires; minimising changes the same bit but leaves it set, so it does not.
  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    // Un-minimised or restored from maximised.
    if ((e->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0 &&
        (e->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0) {
      static_cast<GtkNativeWindow*>(data)->Fire();
    }
    // FALSE lets GTK's other handlers see the event too.
    return FALSE;
  }
  static gboolean OnFocus(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkNativeWindow*>(data)->Fire();
    return FALSE;
  }

  GtkWidget* window_;
  std::mutex mu_;
  std::function<void()> on_event_;
};

}  // namespace

std::unique_ptr<NativeWindow> MakeGtkNativeWindow(GtkWidget* window) {
  return std::make_unique<GtkNativeWindow>(window);
}

}  // namespace quorel::desktop
