/*
 * Docks and restores a real GTK window to check GtkNativeWindow and ChatSidecar together. The test
 * starts a virtual X server and a window manager, then runs the GTK loop on its own thread while
 * the test thread calls the window from outside. Results are polled, because the window manager
 * applies moves and states some time after the request. Teardown runs in reverse: native object,
 * loop, window, then the two processes.
 */
#include "desktop/windows/gtk_native_window.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/windows/chat_sidecar.h"
#include "desktop/windows/gtk_windows.h"
#include "internal/base/context.h"
#include "internal/base/process.h"

// Last: the X headers define names (None, Status) that others use.
#include <gdk/gdkx.h>

namespace quorel::desktop {
namespace {

using namespace std::chrono_literals;

// Waits without a time limit, unlike the window's own calls, so the loop must be running or about
// to run.
template <class T>
T OnUi(std::function<T()> fn) {
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  GtkWindows::RunOnMain([fn, done] { done->set_value(fn()); });
  return answer.get();
}

// Polls every 50 ms for up to 10 s, with one last try at the deadline.
bool Eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A real window on a virtual display under a real window manager.
TEST(GtkNativeWindowTest, SlowSidecarDocksAtTheWorkAreaEdgeAndComesBack) {
  base::ProcessOptions xvfb;
  // With -displayfd 1 the server picks a free display number and writes it to its standard output
  // once it is ready. A line reading 99 becomes the display :99.
  xvfb.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  auto server = base::ChildProcess::Start(xvfb);
  ASSERT_TRUE(server) << server.error().What();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::ScopedCancel end(cancel);
  auto number = (*server)->ReadLine(ctx, 64);
  ASSERT_TRUE(number) << (*server)->StderrTail();
  const std::string display = ":" + *number;
  ::setenv("DISPLAY", display.c_str(), 1);

  base::ProcessOptions wm;
  wm.argv = {"openbox", "--sm-disable"};
  auto openbox = base::ChildProcess::Start(wm);
  ASSERT_TRUE(openbox) << openbox.error().What();
  // Gives the window manager time to take over the display before the window is mapped.
  std::this_thread::sleep_for(700ms);

  std::promise<GtkWidget*> made;
  std::thread ui([&made] {
    if (!gtk_init_check(nullptr, nullptr)) {
      made.set_value(nullptr);
      return;
    }
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 800, 600);
    gtk_window_move(GTK_WINDOW(w), 50, 50);
    gtk_widget_show_all(w);
    // Set before gtk_main, which blocks this thread until the loop is told to quit.
    made.set_value(w);
    gtk_main();
    gtk_widget_destroy(w);
  });
  GtkWidget* window = made.get_future().get();
  ASSERT_NE(window, nullptr);
  // Built on the loop's thread because the constructor connects GTK signals directly.
  auto native = OnUi<std::shared_ptr<NativeWindow>>(
      [window] { return std::shared_ptr<NativeWindow>(MakeGtkNativeWindow(window)); });

  ASSERT_TRUE(Eventually([&] {
    return native->Bounds() == Rect{50, 50, 800, 600};
  })) << native->Bounds().x
      << "," << native->Bounds().y;
  auto work_area = native->WorkArea();
  ASSERT_TRUE(work_area);
  const Rect docked = SidecarBounds(*work_area);
  EXPECT_EQ(docked.w, kChatSidecarWidth);

  std::vector<nlohmann::json> events;
  ChatSidecar sidecar([&](const nlohmann::json& e) { events.push_back(e); });
  sidecar.SetWindow(native.get());
  sidecar.Enter("viewer");
  EXPECT_TRUE(Eventually([&] { return native->Bounds() == docked; }))
      << native->Bounds().x << "," << native->Bounds().y << " " << native->Bounds().w << "x"
      << native->Bounds().h;
  // What the window manager itself records for the window.
  const unsigned long xid = OnUi<unsigned long>(
      [window] { return gdk_x11_window_get_xid(gtk_widget_get_window(window)); });
  // Asks the X server through a separate program, so the answer does not depend on GTK's own view
  // of the window.
  auto above = [&] {
    base::ProcessOptions xprop;
    xprop.argv = {"xprop", "-display", display, "-id", std::to_string(xid), "_NET_WM_STATE"};
    auto r = base::RunProcess(base::Context::Background(), xprop);
    return r && r->out.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  };
  EXPECT_TRUE(Eventually(above));

  sidecar.Leave("viewer");
  EXPECT_TRUE(Eventually([&] { return native->Bounds() == Rect{50, 50, 800, 600}; }));
  EXPECT_TRUE(Eventually([&] { return !above(); }));
  // One event from Enter and one from Leave.
  EXPECT_EQ(events.size(), 2u);

  // The native object goes first, on the loop's thread, because its destructor still needs the
  // window that is destroyed once gtk_main returns.
  OnUi<bool>([&native] {
    native.reset();
    gtk_main_quit();
    return true;
  });
  ui.join();
  (*openbox)->Terminate(2s);
  (*server)->Terminate(2s);
}

}  // namespace
}  // namespace quorel::desktop
