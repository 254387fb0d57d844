/*
 * Builds the two WebKitGTK windows, decides when each is shown, and carries out requests from
 * other threads on the GTK main thread. Create makes both windows hidden and starts both page
 * loads; the finished loads arrive in OnLoadChanged, which compares them with the "wanted" flags
 * and presents a window or leaves it hidden. EnterMain, EnterWelcome and ShowMain set those flags
 * and present at once if the page is ready, so a request and a load may come in either order. The
 * signal handlers, timers and posted lambdas share one Impl through a bare pointer, which is why
 * the destructor removes the sources before it takes anything else down.
 */
#include "desktop/windows/gtk_windows.h"
#include "desktop/windows/gtk_native_window.h"

#include <glib-unix.h>
#include <signal.h>

#include <cctype>
#include <functional>
#include <future>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "internal/base/log.h"

namespace quorel::desktop {
namespace {

// Set when the module's statics are initialised; the times logged for page loads and window maps
// are counted from here.
const auto kStart = std::chrono::steady_clock::now();

// The page's own background (its dark theme, the default): what a window
// shows before the page's first frame, instead of white.
constexpr GdkRGBA kPageBackground = {0x0e / 255.0, 0x11 / 255.0, 0x16 / 255.0, 1.0};
// The same colour as kPageBackground, for the GTK window behind the web view. The class is added
// in MakeWindow; change both values together or the window and the view will differ before the
// first frame.
constexpr char kPageBackgroundCss[] = "window.quorel-page { background-color: #0e1116; }";
// Delay between the end of the welcome page's load and showing its window; see the timer in
// OnLoadChanged.
constexpr guint kWelcomeGraceMs = 150;
constexpr char kNoBlurScript[] = "document.documentElement.dataset.blur = 'off';";

// Calls the function that RunOnMain put on the heap. The return value matters: G_SOURCE_CONTINUE
// would make GLib call it again.
gboolean InvokeOnce(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

// The destroy notification paired with InvokeOnce. GLib calls it when the source is finished with,
// so whatever the function captured, such as a shared promise, lives until then.
void DeleteFn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Whether the machine has a GPU the web process could draw with (a DRM
// render node). Without one, WebKit's GL compositing runs on Mesa's software
// rasteriser: slower to first paint than its plain drawing and about 130 MB
// more in the web process (measured under Xvfb).
bool HasRenderNode() {
  // With the error_code form a missing /dev/dri yields an empty range instead of an exception, and
  // the answer is false. An entry such as renderD128 counts; card0 does not.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The program's icon, drawn: a rounded square with a ring, 256 × 256.
GdkPixbuf* DrawIcon() {
  // The caller owns the returned pixbuf and must unref it.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  // Corner radius. Each arc is centred 48 in from two edges, and cairo joins one arc to the next
  // with a straight side: the first is centred on (208, 48) and runs from (208, 0) to (256, 48).
  const double r = 48;
  cairo_new_sub_path(cr);
  cairo_arc(cr, 256 - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, 256 - r, 256 - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, 256 - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.18, 0.36, 0.78);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 26);
  // A radius of 66 with a 26-wide pen covers the distances 53 to 79 from the centre.
  cairo_arc(cr, 124, 122, 66, 0, 2 * G_PI);
  cairo_stroke(cr);
  // This point lies about 52 from the ring's centre, right at the ring's inner edge, so the
  // diagonal stroke overlaps the ring and leaves no gap.
  cairo_move_to(cr, 160, 160);
  cairo_line_to(cr, 206, 206);
  cairo_stroke(cr);
  cairo_destroy(cr);
  // The pixels are copied into the pixbuf, so the surface can be destroyed right after.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, 256, 256);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace

// The comparison is exact: a regional code such as "en-US" gets the Russian texts too.
std::pair<std::string, std::string> TrayLabels(const std::string& lang) {
  if (lang == "en") return {"Open quorel", "Quit quorel"};
  if (lang == "zh") return {"打开 quorel", "退出 quorel"};
  return {"Открыть кворел", "Выход"};
}

// Every field is used on the main thread only.
struct GtkWindows::Impl {
  // Filled before any window or view is made, since MakeWindow and MakeView read it. The callbacks
  // in it may be empty and are tested before each call.
  WindowOptions options;
  // Shared by both views, so they use the same web-data folders. The reference is held until the
  // destructor.
  WebKitWebContext* context = nullptr;
  // Both windows are made once in Create and afterwards just shown and hidden; the native wrappers
  // and the dialogs' parent rely on these pointers staying the same.
  GtkWidget* welcome = nullptr;
  GtkWidget* main = nullptr;
  // The welcome page's view exists only while the welcome window may be
  // shown: once the main window is, it goes, and its web process with it.
  WebKitWebView* welcome_view = nullptr;
  // Unlike the welcome view, this one is kept for the whole life of the windows and reloaded in
  // place.
  WebKitWebView* main_view = nullptr;
  GdkPixbuf* icon = nullptr;
  // Null until SetupTray; HideMain takes null to mean that there is no tray to come back from.
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  // A window waits for its page's load to finish before it is shown.
  bool welcome_ready = false;
  // Starts true so that the first welcome load leads to a shown window without any call. EnterMain
  // clears it, EnterWelcome sets it again.
  bool welcome_wanted = true;
  guint welcome_grace = 0;  // the timer that shows the loaded welcome page
  // Set when a load of the main page finishes, cleared by EnterMain before a reload, so a stale
  // page is not presented.
  bool main_ready = false;
  bool main_wanted = false;        // entered: shown, and the welcome window hidden
  bool main_raise_wanted = false;  // shown beside whatever else is
  // The main page has loaded since the welcome window was last shown, so
  // entering the main window needs no reload.
  bool main_fresh = true;
  // Empty until SetupTray writes the icon; the destructor deletes the file named here.
  std::filesystem::path icon_file;
  // Made on the first call of Native for that window and released before the window itself is
  // destroyed.
  std::unique_ptr<NativeWindow> native_main;
  std::unique_ptr<NativeWindow> native_auth;
  std::function<void()> on_quit_signal;
  // Held here because the timer's callback receives nothing but the Impl pointer.
  std::string repeated_script;
  std::vector<guint> sources;  // signal and timer sources, removed with the windows
  bool gpu = true;             // pages are composited with GL only where a GPU is

  GtkWidget* MakeWindow(const std::string& label);
  WebKitWebView* MakeView(const std::string& label);
  void LoadWelcome();
  void PresentMain();
  void RaiseMain();
  void PresentWelcome();
  void DropWelcomeView();
};

namespace {

// Handles the close button of both windows. Returning TRUE stops GTK's default handler, which
// would destroy a widget that Impl still points to.
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkWindows::Impl*>(data);
  if (impl->options.on_close) impl->options.on_close();
  return TRUE;  // the quit path closes the windows
}

// Runs at each mapping, not just the first, so a window hidden and shown again is logged again.
// FALSE lets GTK go on handling the event.
gboolean OnMap(GtkWidget* widget, GdkEvent*, gpointer) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - kStart)
                      .count();
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "quorel-label"));
  base::Log("desktop", "окно \"{}\" показано через {} мс после запуска", label ? label : "?", ms);
  return FALSE;
}

// WebKit reports a finished load after an error as well, so a page that failed to load still gets
// its window shown. Reloads pass through here too, which is how EnterMain's reload ends in
// PresentMain.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* impl = static_cast<GtkWindows::Impl*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "quorel-label"));
  base::Log("desktop", "страница окна \"{}\" загружена через {} мс после запуска",
            label ? label : "?",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  kStart)
                .count());
  // Entering comes before raising: PresentMain also hides the welcome window and clears both
  // requests, while RaiseMain leaves the welcome window alone. With neither request pending the
  // page just stays ready and hidden.
  if (view == impl->main_view) {
    impl->main_ready = true;
    if (impl->main_wanted) {
      impl->PresentMain();
    } else if (impl->main_raise_wanted) {
      impl->RaiseMain();
    }
  } else if (view == impl->welcome_view) {
    impl->welcome_ready = true;
    // A welcome page that is already through asks for the main window while
    // it loads; that call gets a moment to arrive before the welcome shows.
    if (impl->welcome_wanted && impl->welcome_grace == 0) {
      // Example: the load ends at 1000 ms and the timer is due at 1150. If EnterMain runs at 1050
      // it clears welcome_wanted, and the timer then shows nothing, so the welcome window does not
      // flash up before the main one.
      impl->welcome_grace = g_timeout_add(kWelcomeGraceMs, +[](gpointer data) -> gboolean {
        auto* impl = static_cast<GtkWindows::Impl*>(data);
        // The source ends with this call, so its id must be forgotten: the destructor would
        // otherwise remove a source that no longer exists, and a later load could not start a new
        // timer.
        impl->welcome_grace = 0;
        // Both flags are tested again because the main window may have been entered meanwhile and
        // the welcome view dropped.
        if (impl->welcome_wanted && impl->welcome_ready) impl->PresentWelcome();
        return G_SOURCE_REMOVE;
      }, impl);
    }
  }
}

// Navigation stays on our own origin; other addresses open in the user's browser.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  // Returning FALSE leaves a decision to WebKit's default handling; TRUE means it was settled
  // here. Response decisions take the first way.
  auto* impl = static_cast<GtkWindows::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // The slash ends the port number: without it an origin on port 80 would also match an address on
  // port 8080. Both start addresses must therefore begin with the origin and a slash, or their own
  // loads would be refused here.
  const std::string own = impl->options.origin + "/";
  // Only navigation within the view passes. A link that asks for a new window goes on to the
  // browser even when it is on our own origin, as no second view is made for it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(own)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Any other scheme is dropped without a trace: the decision is already set to ignore and nothing
  // is launched.
  if (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:")) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      base::Log("desktop", "ссылка {} не открыта ({})", uri, error ? error->message : "failed");
      if (error) g_error_free(error);
    }
  }
  return TRUE;
}

// The microphone (for dictation) goes to our own page only; every other
// permission, and any request from another address, is refused.
gboolean OnPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  // The address is null while nothing has been loaded, which counts as not our own.
  auto* impl = static_cast<GtkWindows::Impl*>(data);
  const char* current = webkit_web_view_get_uri(view);
  const bool own =
      current != nullptr && std::string_view(current).starts_with(impl->options.origin + "/");
  if (own && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // A request for microphone and camera together is refused as a whole, because it is for a
    // video device too.
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  // TRUE tells WebKit that the request has been answered, so its default handler does not run.
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

// Makes a view for "main" or, with any other label, for the welcome page. The scripts must be in
// the content manager before the page loads, because they run at document start. The result has a
// floating reference until a container takes it.
WebKitWebView* GtkWindows::Impl::MakeView(const std::string& label) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string& script = label == "main" ? options.main_script : options.welcome_script;
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager takes its own reference to the script, so ours is dropped at once.
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  if (!gpu) {
    // Without compositing WebKit draws no backdrop blur: the page darkens
    // its dialogs' backdrops more instead.
    WebKitUserScript* flat = webkit_user_script_new(
        kNoBlurScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, flat);
    webkit_user_script_unref(flat);
  }

  // The context and the content manager can be set only while the view is constructed, hence
  // g_object_new with both properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, options.debug);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (!gpu) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // A copy of the label that GLib frees with the view; OnLoadChanged reads it for the log.
  g_object_set_data_full(G_OBJECT(view), "quorel-label", g_strdup(label.c_str()), g_free);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermissionRequest), this);
  webkit_web_view_set_background_color(view, &kPageBackground);
  if (options.effects != "none") {
    // Transparent where the screen composites; the page paints its own background.
    GdkScreen* screen = gdk_screen_get_default();
    // Both conditions are needed: a visual with an alpha channel and a running compositor. If
    // either is missing, the opaque colour set above stays. MakeWindow makes the same test, so
    // window and view agree on transparency.
    if (gdk_screen_get_rgba_visual(screen) != nullptr && gdk_screen_is_composited(screen)) {
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
  }
  return view;
}

// Makes a hidden window with the handlers common to both; size, position and content are left to
// the caller.
GtkWidget* GtkWindows::Impl::MakeWindow(const std::string& label) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quorel");
  if (icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_set_data_full(G_OBJECT(window), "quorel-label", g_strdup(label.c_str()), g_free);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "quorel-page");
  if (options.effects != "none") {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual != nullptr && gdk_screen_is_composited(screen)) {
      // The visual has to be chosen before the window is realised, so this belongs here and not
      // where the window is shown.
      gtk_widget_set_visual(window, visual);
      // Stops GTK from painting the window's background, which would put the stylesheet's opaque
      // colour behind the transparent view.
      gtk_widget_set_app_paintable(window, TRUE);
    }
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window, "map-event", G_CALLBACK(OnMap), nullptr);
  return window;
}

// Call it only when welcome_view is null: the pointer is overwritten and the window can hold just
// one child. Create calls it first, and EnterWelcome after the view was dropped.
void GtkWindows::Impl::LoadWelcome() {
  welcome_view = MakeView("welcome");
  welcome_ready = false;
  gtk_container_add(GTK_CONTAINER(welcome), GTK_WIDGET(welcome_view));
  // Shows the child inside a window that is still hidden; the page then appears as soon as the
  // window is shown.
  gtk_widget_show(GTK_WIDGET(welcome_view));
  webkit_web_view_load_uri(welcome_view, options.welcome_address.c_str());
}

// Completes an entry into the main window. The requests are cleared first, so a later load of
// either page does not present a window again.
void GtkWindows::Impl::PresentMain() {
  main_wanted = false;
  main_raise_wanted = false;
  welcome_wanted = false;
  gtk_widget_show(main);
  gtk_window_present(GTK_WINDOW(main));
  // Hidden after the main window is shown, so there is no moment with neither window up.
  gtk_widget_hide(welcome);
  DropWelcomeView();
  if (options.on_enter) options.on_enter("main");
}

// Unlike PresentMain, this leaves the welcome window as it is and does not call on_enter.
void GtkWindows::Impl::RaiseMain() {
  main_raise_wanted = false;
  gtk_widget_show(main);
  // HideMain may have iconified the window instead of hiding it.
  gtk_window_deiconify(GTK_WINDOW(main));
  gtk_window_present(GTK_WINDOW(main));
}

void GtkWindows::Impl::PresentWelcome() {
  welcome_wanted = false;
  // What is done in the welcome window (a key, a folder) is not in the
  // main page loaded before: entering it again reloads it.
  main_fresh = false;
  gtk_widget_show(welcome);
  gtk_window_present(GTK_WINDOW(welcome));
  gtk_widget_hide(main);
  // The callback knows this window as "auth", the name that Native takes as well; "welcome" is the
  // label used in the log.
  if (options.on_enter) options.on_enter("auth");
}

// Does nothing when there is no view, so PresentMain may call it on each entry.
void GtkWindows::Impl::DropWelcomeView() {
  if (welcome_view == nullptr) return;
  // A view's web process outlives the view (WebKit keeps it for a while in
  // case a page of the same site comes again); the main page has its own.
  webkit_web_view_terminate_web_process(welcome_view);
  gtk_widget_destroy(GTK_WIDGET(welcome_view));
  welcome_view = nullptr;
  // Cleared along with the pointer, so a pending timer cannot present an empty window and
  // EnterWelcome waits for the new load.
  welcome_ready = false;
  base::Log("desktop", "страница приветствия закрыта, её веб-процесс завершён");
}

GtkWindows::GtkWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<GtkWindows> GtkWindows::Create(WindowOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->icon = DrawIcon();
  gtk_window_set_default_icon(impl->icon);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kPageBackgroundCss, -1, nullptr);
  // Registered for the whole screen, so the one provider serves both windows; the screen keeps its
  // own reference.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  std::error_code ec;
  std::filesystem::create_directories(impl->options.web_data / "data", ec);
  std::filesystem::create_directories(impl->options.web_data / "cache", ec);
  const std::string data = (impl->options.web_data / "data").string();
  const std::string cache = (impl->options.web_data / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Keeps WebKit's caching at its smallest, to save memory.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Must come before the first MakeView, which chooses the acceleration policy and the extra
  // script by this flag.
  impl->gpu = HasRenderNode();
  if (!impl->gpu) {
    base::Log("desktop", "нет узла отрисовки GPU: страницы рисуются без GL-композиции");
  }

  impl->welcome = impl->MakeWindow("welcome");
  gtk_window_set_default_size(GTK_WINDOW(impl->welcome), 480, 620);
  gtk_window_set_resizable(GTK_WINDOW(impl->welcome), FALSE);
  gtk_window_set_position(GTK_WINDOW(impl->welcome), GTK_WIN_POS_CENTER);

  impl->main = impl->MakeWindow("main");
  impl->main_view = impl->MakeView("main");
  gtk_container_add(GTK_CONTAINER(impl->main), GTK_WIDGET(impl->main_view));
  gtk_window_set_default_size(GTK_WINDOW(impl->main), 900, 640);
  GdkGeometry geometry{};
  geometry.min_width = 420;
  geometry.min_height = 560;
  // The user can shrink the window to 420 × 560, below the 900 × 640 it opens with, but no
  // further.
  gtk_window_set_geometry_hints(GTK_WINDOW(impl->main), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(impl->main), GTK_WIN_POS_CENTER);

  // Both pages load at once, hidden; the welcome window shows when its page
  // has loaded, unless that page has already asked for the main window.
  impl->LoadWelcome();
  gtk_widget_show(GTK_WIDGET(impl->main_view));
  webkit_web_view_load_uri(impl->main_view, impl->options.main_address.c_str());
  // The handlers connected above hold the Impl's address. Moving the unique_ptr does not move the
  // Impl, so that address stays valid.
  return std::unique_ptr<GtkWindows>(new GtkWindows(std::move(impl)));
}

// Must run on the main thread. The order counts: callbacks are stopped first, then the native
// wrappers go, then the web processes while their views still exist, then the windows with the
// views inside them, and last the context and icon those used.
GtkWindows::~GtkWindows() {
  for (const guint id : impl_->sources) g_source_remove(id);
  if (impl_->welcome_grace != 0) g_source_remove(impl_->welcome_grace);
  impl_->native_main.reset();
  impl_->native_auth.reset();
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  // The pages' web processes end here, not whenever they notice that the
  // program has gone.
  if (impl_->welcome_view != nullptr) webkit_web_view_terminate_web_process(impl_->welcome_view);
  if (impl_->main_view != nullptr) webkit_web_view_terminate_web_process(impl_->main_view);
  if (impl_->welcome != nullptr) gtk_widget_destroy(impl_->welcome);
  if (impl_->main != nullptr) gtk_widget_destroy(impl_->main);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
  if (impl_->icon != nullptr) g_object_unref(impl_->icon);
  if (!impl_->icon_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl_->icon_file, ec);
  }
}

// Blocks until gtk_main_quit is called, which Quit does.
void GtkWindows::Run() { gtk_main(); }

// The function goes to the heap because it may run after this call has returned; DeleteFn frees
// it. Calls posted from one thread run in the order they were posted, as they have equal priority.
void GtkWindows::RunOnMain(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, InvokeOnce,
                             new std::function<void()>(std::move(fn)), DeleteFn);
}

// Blocks the caller, for up to a second in the bus call. No session bus, an error or a timeout
// counts as no tray host.
bool GtkWindows::HasTrayHost() const {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  bool has = false;
  if (reply != nullptr) {
    // g_variant_get writes a gboolean, which is an int; the address of a bool would be too small
    // for it.
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    has = b;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return has;
}

void GtkWindows::SetupTray() {
  // The indicator takes an icon by file name: the drawn icon goes to the runtime folder.
  const char* run = g_get_user_runtime_dir();
  std::filesystem::path dir = std::filesystem::path(run) / "quorel";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Remembered so that the destructor can delete the file.
  impl_->icon_file = dir / "quorel-tray.png";
  gdk_pixbuf_save(impl_->icon, impl_->icon_file.c_str(), "png", nullptr, nullptr);

  impl_->indicator = app_indicator_new("quorel", impl_->icon_file.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl_->indicator, "Quorel");
  auto [open_label, quit_label] = TrayLabels(impl_->options.lang);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label(open_label.c_str());
  GtkWidget* quit = gtk_menu_item_new_with_label(quit_label.c_str());
  // The swapped connection passes the Impl as the first argument, so the handler needs no
  // parameter for the menu item.
  g_signal_connect_swapped(open, "activate", G_CALLBACK(+[](gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             if (impl->options.on_tray_open) impl->options.on_tray_open();
                           }),
                           impl_.get());
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             if (impl->options.on_tray_quit) impl->options.on_tray_quit();
                           }),
                           impl_.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  // New menu items are hidden until shown.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  // A click on the icon opens the window.
  app_indicator_set_secondary_activate_target(impl_->indicator, open);
  // An indicator starts out passive, that is, not displayed.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->tray_menu = menu;
}

// The usual path after the welcome window was shown: main_fresh is false, the page is reloaded,
// and OnLoadChanged presents the window when the load ends. If the welcome window was not shown
// and the main page has loaded, the window is presented at once. The posted lambda holds the bare
// Impl pointer, as the others below do, so the windows must outlive it.
void GtkWindows::EnterMain() {
  RunOnMain([impl = impl_.get()] {
    impl->welcome_wanted = false;
    if (!impl->main_fresh) {
      // The welcome window was in use since the page loaded: it may have
      // changed what the page shows (the key, the workspace).
      impl->main_ready = false;
      // Set before the reload ends, so a second call meanwhile waits for the same load and does
      // not start another.
      impl->main_fresh = true;
      webkit_web_view_reload(impl->main_view);
    }
    impl->main_wanted = true;
    if (impl->main_ready) impl->PresentMain();
  });
}

// Three cases: with no view the page is loaded anew, and shown after its load and the grace
// period; a loaded page is presented now; one still loading needs nothing more, as OnLoadChanged
// finds welcome_wanted set.
void GtkWindows::EnterWelcome() {
  RunOnMain([impl = impl_.get()] {
    // Withdraws an entry into the main window that is still waiting for its page.
    impl->main_wanted = false;
    impl->main_fresh = false;
    impl->welcome_wanted = true;
    if (impl->welcome_view == nullptr) {
      impl->LoadWelcome();
    } else if (impl->welcome_ready) {
      impl->PresentWelcome();
    }
  });
}

void GtkWindows::Minimize() {
  RunOnMain([impl = impl_.get()] { gtk_window_iconify(GTK_WINDOW(impl->main)); });
}

void GtkWindows::ToggleMaximise() {
  RunOnMain([impl = impl_.get()] {
    if (gtk_window_is_maximized(GTK_WINDOW(impl->main))) {
      gtk_window_unmaximize(GTK_WINDOW(impl->main));
    } else {
      gtk_window_maximize(GTK_WINDOW(impl->main));
    }
  });
}

// The tray host is asked for before the work is posted, so a caller on another thread waits for
// the bus itself and does not hold up the main loop.
void GtkWindows::HideMain() {
  const bool tray = impl_->indicator != nullptr && HasTrayHost();
  RunOnMain([impl = impl_.get(), tray] {
    // Without a tray host a hidden window could not be brought back.
    if (tray || gtk_widget_get_visible(impl->welcome)) {
      gtk_widget_hide(impl->main);
    } else {
      gtk_window_iconify(GTK_WINDOW(impl->main));
    }
  });
}

// Brings the main window up beside the welcome window. Before the page is ready the wish is just
// noted, and OnLoadChanged carries it out.
void GtkWindows::ShowMain() {
  RunOnMain([impl = impl_.get()] {
    if (impl->main_ready) {
      impl->RaiseMain();
    } else {
      impl->main_raise_wanted = true;
    }
  });
}

// g_unix_signal_add calls the handler from the main loop, not from within the signal, so the
// function may do ordinary work such as locking or allocating.
void GtkWindows::OnQuitSignal(std::function<void()> fn) {
  impl_->on_quit_signal = std::move(fn);
  auto on_signal = +[](gpointer data) -> gboolean {
    auto* impl = static_cast<Impl*>(data);
    if (impl->on_quit_signal) impl->on_quit_signal();
    // Keeps the source alive: a second signal calls the function again, and the id stored for the
    // destructor stays valid.
    return G_SOURCE_CONTINUE;
  };
  impl_->sources.push_back(g_unix_signal_add(SIGINT, on_signal, impl_.get()));
  impl_->sources.push_back(g_unix_signal_add(SIGTERM, on_signal, impl_.get()));
}

// Runs the script once straight away and then at the given interval, in the main page only. The
// text is stored before the timer starts, since each tick reads it from Impl.
void GtkWindows::RunScriptEvery(const std::string& script, std::chrono::milliseconds every) {
  impl_->repeated_script = script;
  RunScript(script);
  impl_->sources.push_back(g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(every.count()),
      +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        const std::string& text = impl->repeated_script;
        webkit_web_view_evaluate_javascript(impl->main_view, text.c_str(),
                                            static_cast<gssize>(text.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return G_SOURCE_CONTINUE;
      },
      impl_.get(), nullptr));
}

void GtkWindows::Quit() {
  RunOnMain([] { gtk_main_quit(); });
}

// Returns the wrapper for "main" or "auth" and null for any other label. Impl owns it, so the
// caller must not delete it or keep it past the windows' end. It works on Impl directly, without
// RunOnMain, so call it on the main thread.
NativeWindow* GtkWindows::Native(const std::string& label) {
  if (label == "main") {
    if (!impl_->native_main) impl_->native_main = MakeGtkNativeWindow(impl_->main);
    return impl_->native_main.get();
  }
  if (label == "auth") {
    if (!impl_->native_auth) impl_->native_auth = MakeGtkNativeWindow(impl_->welcome);
    return impl_->native_auth.get();
  }
  return nullptr;
}

void GtkWindows::RunScript(const std::string& script) {
  // The script is captured by value because the caller's string may be gone when the lambda runs.
  // No callback is given, so the script's result and errors are not reported.
  RunOnMain([impl = impl_.get(), script] {
    webkit_web_view_evaluate_javascript(impl->main_view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

namespace {

// Runs a modal file chooser on the main thread; "" when the user cancels.
std::string RunChooser(GtkWidget* parent, const std::string& title, GtkFileChooserAction action,
                       const char* accept_label,
                       const std::function<void(GtkFileChooser*)>& setup) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(parent), action, "_Отмена",
                                  GTK_RESPONSE_CANCEL, accept_label, GTK_RESPONSE_ACCEPT, nullptr);
  setup(GTK_FILE_CHOOSER(dialog));
  std::string chosen;
  // gtk_dialog_run turns a nested main loop: timers, page loads and posted calls go on running
  // while the dialog is open.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // The name is null when the choice has no local path; the result is then "", just as after a
    // cancel.
    if (f != nullptr) {
      chosen = f;
      g_free(f);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

// GTK matches patterns case-sensitively; B.PNG must show like b.png.
std::string AnyCasePattern(const std::string& pattern) {
  std::string any_case;
  // Example: "*.png" becomes "*.[pP][nN][gG]". The unsigned type matters, since isalpha must not
  // be given a negative value.
  for (unsigned char c : pattern) {
    if (std::isalpha(c)) {
      any_case += '[';
      any_case += static_cast<char>(std::tolower(c));
      any_case += static_cast<char>(std::toupper(c));
      any_case += ']';
    } else {
      any_case += static_cast<char>(c);
    }
  }
  return any_case;
}

}  // namespace

// Blocks the calling thread until the dialog closes. On the main thread the lambda runs inside
// RunOnMain, so the answer is there before get is reached. A cancel comes back as a successful "",
// not as an error.
base::Result<std::string> GtkWindows::PickFolder(const std::string& title,
                                                 const std::string& start) {
  // Shared because std::function needs a copyable lambda and a promise cannot be copied.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = done->get_future();
  RunOnMain([impl = impl_.get(), title, start, done] {
    // The dialog is attached to whichever window the user sees, the main one first if both are
    // visible.
    GtkWidget* parent = gtk_widget_get_visible(impl->main) ? impl->main : impl->welcome;
    done->set_value(RunChooser(parent, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Выбрать",
                               [&](GtkFileChooser* chooser) {
                                 gtk_file_chooser_set_create_folders(chooser, TRUE);
                                 if (!start.empty())
                                   gtk_file_chooser_set_current_folder(chooser, start.c_str());
                               }));
  });
  return answer.get();
}

// Waits and answers as PickFolder does. The one filter added here limits the list to files that
// match any of the patterns, in either letter case.
base::Result<std::string> GtkWindows::PickFile(const std::string& title,
                                               const std::string& filter_name,
                                               const std::vector<std::string>& patterns) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = done->get_future();
  RunOnMain([impl = impl_.get(), title, filter_name, patterns, done] {
    GtkWidget* parent = gtk_widget_get_visible(impl->main) ? impl->main : impl->welcome;
    done->set_value(RunChooser(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Открыть",
                               [&](GtkFileChooser* chooser) {
                                 GtkFileFilter* filter = gtk_file_filter_new();
                                 gtk_file_filter_set_name(filter, filter_name.c_str());
                                 for (const std::string& p : patterns)
                                   gtk_file_filter_add_pattern(filter, AnyCasePattern(p).c_str());
                                 gtk_file_chooser_add_filter(chooser, filter);  // owned by the dialog
                               }));
  });
  return answer.get();
}

}  // namespace quorel::desktop
