#include "desktop/windows/gtk_windows.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::desktop {
namespace {

using namespace std::chrono_literals;

// GTK connects to one display per process: the windows run in a process of
// their own (this test program again, with the display named here).
constexpr const char* kChildVar = "QUOREL_GTK_WINDOWS_CHILD";

bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

template <class T>
T OnUi(std::function<T()> fn) {
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  GtkWindows::RunOnMain([fn, done] { done->set_value(fn()); });
  return answer.get();
}

// Whether this machine has a GPU render node (the windows composite with GL then).
bool HasRenderNode() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Page loads per window, as the page server saw them, and what the main
// page reports of its backdrop blur.
struct PageServer {
  std::atomic<int> welcome{0};
  std::atomic<int> main{0};
  std::mutex mu;
  std::string blur;  // the page's data-blur, "-" when unset
  base::testing::TestHttpServer server{
      [this](const base::testing::HttpRequest& req, base::testing::ResponseWriter& w) {
        if (req.path == "/blur") {
          std::lock_guard lock(mu);
          blur = req.query;
          w.Respond(204, "", {});
          return;
        }
        if (req.query.find("window=welcome") != std::string::npos) ++welcome;
        if (req.query.find("window=main") != std::string::npos) ++main;
        w.Respond(200,
                  "<!doctype html><body style='background:#0e1116'>page<script>"
                  "fetch('/blur?' + (document.documentElement.dataset.blur || '-'))"
                  "</script></body>",
                  {{"Content-Type", "text/html"}});
      }};
  std::string Blur() {
    std::lock_guard lock(mu);
    return blur;
  }
};

// In the child: the welcome window shows once its page has loaded; entering
// the main window releases the welcome page's view, and entering the welcome
// window again loads it anew; the main page, loaded from the start, is
// reloaded only after the welcome window was in use.
//
// GTK and WebKit run on the process's main thread, as in the program, and the
// steps on a thread of their own: WebKit's threads may still be handing work
// to its main loop when the windows are gone, and a loop thread that ended
// would wait for them at its exit for ever.
void WindowSteps(GtkWindows* windows, PageServer& pages, base::testing::LogCapture& log,
                 const std::function<std::vector<std::string>()>& entered_list) {
  NativeWindow* welcome = OnUi<NativeWindow*>([&] { return windows->Native("auth"); });
  NativeWindow* main = OnUi<NativeWindow*>([&] { return windows->Native("main"); });

  ASSERT_TRUE(Eventually([&] { return welcome->IsVisible(); }));
  EXPECT_TRUE(log.Contains("страница окна \"welcome\" загружена")) << log.Text();
  EXPECT_EQ(entered_list(), std::vector<std::string>{"auth"});
  EXPECT_FALSE(main->IsVisible());
  // Both pages were asked for from the start.
  EXPECT_TRUE(Eventually([&] { return pages.main.load() == 1; }));
  // Without a GPU the pages are drawn without compositing, and told that
  // their backdrops are not blurred.
  const std::string want_blur = HasRenderNode() ? "-" : "off";
  EXPECT_TRUE(Eventually([&] { return pages.Blur() == want_blur; })) << pages.Blur();
  EXPECT_EQ(log.Contains("нет узла отрисовки GPU"), want_blur == "off") << log.Text();

  windows->EnterMain();
  ASSERT_TRUE(Eventually([&] { return main->IsVisible() && !welcome->IsVisible(); }));
  EXPECT_TRUE(Eventually([&] { return log.Contains("страница приветствия закрыта"); }));
  // The welcome window was shown since the main page loaded: it is reloaded.
  EXPECT_TRUE(Eventually([&] { return pages.main.load() == 2; })) << pages.main.load();

  windows->EnterWelcome();
  ASSERT_TRUE(Eventually([&] { return welcome->IsVisible() && !main->IsVisible(); }));
  EXPECT_TRUE(Eventually([&] { return pages.welcome.load() == 2; })) << pages.welcome.load();
  EXPECT_EQ(entered_list(), (std::vector<std::string>{"auth", "main", "auth"}));
  // A script sent to the welcome window reaches its new view without harm.
  welcome->ExecJS("document.title = 'again'");
}

TEST(GtkWindowsChildTest, SlowWindowsShowLoadedPagesAndDropTheWelcomeView) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "runs in its own process";
  base::testing::LogCapture log;
  base::testing::TempDir web_data;
  PageServer pages;
  std::mutex mu;
  std::vector<std::string> entered;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string origin = pages.server.Url("");
  WindowOptions options{
      .origin = origin,
      .welcome_address = origin + "/?view=welcome&window=welcome",
      .main_address = origin + "/?view=main&window=main",
      .effects = "none",
      .lang = "en",
      .web_data = web_data.path(),
      .on_enter =
          [&](const std::string& label) {
            std::lock_guard lock(mu);
            entered.push_back(label);
          },
  };
  std::unique_ptr<GtkWindows> windows = GtkWindows::Create(std::move(options));
  ASSERT_NE(windows, nullptr);
  auto entered_list = [&] {
    std::lock_guard lock(mu);
    return entered;
  };
  std::thread steps([&] {
    WindowSteps(windows.get(), pages, log, entered_list);
    windows->Quit();
  });
  gtk_main();
  steps.join();
  windows.reset();
}

TEST(GtkWindowsTest, SlowWindowsShowLoadedPagesAndDropTheWelcomeView) {
  base::ProcessOptions xvfb;
  xvfb.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  auto server = base::ChildProcess::Start(xvfb);
  ASSERT_TRUE(server) << server.error().What();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::ScopedCancel end(cancel);
  auto number = (*server)->ReadLine(ctx, 64);
  ASSERT_TRUE(number) << (*server)->StderrTail();

  std::error_code ec;
  base::ProcessOptions child;
  child.argv = {std::filesystem::read_symlink("/proc/self/exe", ec).string(),
                "--gtest_filter=GtkWindowsChildTest.*"};
  std::vector<std::string> env = base::EnvSet(base::Environ(), "DISPLAY", ":" + *number);
  env = base::EnvSet(env, kChildVar, "1");
  // GTK, fontconfig and WebKit keep caches for the life of the process.
  env = base::EnvSet(env, "ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
  child.env = env;
  child.timeout = 120s;
  child.stdout_cap = 1 << 20;
  child.stderr_cap = 1 << 20;
  auto run = base::RunProcess(base::Context::Background(), child);
  ASSERT_TRUE(run) << run.error().What();
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
  (*server)->Terminate(2s);
}

// The tray menu's words are the program's own: the name is written in lower
// case, and in Russian it is spelled in Cyrillic. Only the exact codes "en"
// and "zh" leave Russian.
TEST(GtkWindowsTest, TrayLabelsFollowTheLanguageExactly) {
  struct Case {
    std::string lang, open, quit;
  };
  const Case cases[] = {
      {"en", "Open quorel", "Quit quorel"},
      {"zh", "打开 quorel", "退出 quorel"},
      {"ru", "Открыть кворел", "Выход"},
      {"EN", "Открыть кворел", "Выход"},
      {"de", "Открыть кворел", "Выход"},
      {"", "Открыть кворел", "Выход"},
  };
  for (const auto& c : cases) {
    auto [open, quit] = TrayLabels(c.lang);
    EXPECT_EQ(open, c.open) << c.lang;
    EXPECT_EQ(quit, c.quit) << c.lang;
  }
}

}  // namespace
}  // namespace quorel::desktop
