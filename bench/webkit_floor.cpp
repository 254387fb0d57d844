// The floor under the window benchmark: what WebKitGTK itself costs for one
// window of the main window's size showing an empty page of the page's
// background, drawn the way the program draws where there is no GPU. With
// "--minimal", a page of a few lines of text, a button, a text box and a
// small script instead: what showing any page at all adds to the floor.
// Prints "shown" once the page has loaded; runs until killed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

bool HasRenderNode() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (std::string_view(entry.path().filename().c_str()).starts_with("renderD")) return true;
  }
  return false;
}

void OnLoad(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("shown");
  std::fflush(stdout);
}

// Thirty lines of text in the page's sizes and weights, monospace, a button,
// a text box, built by a short script.
constexpr const char* kMinimalPage = R"(<html><head><style>
body{background:#0e1116;color:#e7eaf0;font-family:sans-serif;font-size:14px}
.b{font-weight:bold} pre{font-family:monospace}</style></head>
<body><div id=app></div><script>
const app = document.getElementById('app');
for (let i = 0; i < 30; i++) {
  const d = document.createElement('div');
  d.className = i % 3 ? '' : 'b';
  d.textContent = 'Строка ' + i + ': text of the page';
  app.appendChild(d);
}
const pre = document.createElement('pre');
pre.textContent = 'int main() { return 0; }';
const button = document.createElement('button');
button.textContent = 'Отправить';
const box = document.createElement('textarea');
box.placeholder = 'Сообщение';
app.append(pre, button, box);
</script></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  const bool minimal = argc > 1 && std::strcmp(argv[1], "--minimal") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (!HasRenderNode()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoad), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(
      view, minimal ? kMinimalPage : "<html><body style='background:#0e1116'></body></html>",
      "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
