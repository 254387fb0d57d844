// The entry of the window module: GTK's start, its error box and the windows,
// behind the WindowModule interface the program loads at run time. The
// module carries none of the program's libraries: its log lines go to the
// program's logger through the function handed over at load.

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "desktop/windows/gtk_windows.h"
#include "desktop/windows/window_module.h"
#include "internal/base/log.h"

namespace quorel::base {

namespace {
void (*g_log_line)(std::string_view) = nullptr;
}  // namespace

// The module's own definition: the program keeps its logger to itself.
void LogLine(std::string_view line) {
  if (g_log_line != nullptr) g_log_line(line);
}

}  // namespace quorel::base

namespace quorel::desktop {
namespace {

class GtkWindowModule final : public WindowModule {
 public:
  bool Init(int* argc, char*** argv) override { return gtk_init_check(argc, argv) != FALSE; }

  void ShowError(const std::string& title, const std::string& text) override {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
  }

  std::unique_ptr<DesktopWindows> Open(WindowOptions options) override {
    return GtkWindows::Create(std::move(options));
  }
};

}  // namespace
}  // namespace quorel::desktop

extern "C" __attribute__((visibility("default"))) quorel::desktop::WindowModule*
quorel_window_module(int version, void (*log_line)(std::string_view)) {
  if (version != quorel::desktop::kWindowModuleVersion) return nullptr;
  quorel::base::g_log_line = log_line;
  static quorel::desktop::GtkWindowModule module;
  return &module;
}
