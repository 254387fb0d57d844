#include "internal/modules/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/mcp/manager.h"
#include "internal/modules/state.h"
#include "internal/modules/window.h"

namespace quorel::modules {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using namespace std::chrono_literals;

const std::string kViewer = QUOREL_MODULES_TESTDATA "/viewer.py";

std::string ViewerManifest(const fs::path& log) {
  nlohmann::json m = {
      {"kind", "app"},
      {"title", "Viewer \"one\""},
      {"formats", {".docx"}},
      {"unconfined", true},
      {"channel",
       {{"command", "python3"},
        {"args", {kViewer, "channel"}},
        {"gui", "python3"},
        {"window",
         {{"controlArgs",
           {kViewer, "window", "--port", "{port}", "--token", "t={token}", "--log", log.string()}},
          {"bridgeArgs", {kViewer, "channel", "--port", "{port}", "--token", "t={token}"}},
          {"openTool", "open"},
          {"previewTool", "preview"},
          {"unconfined", true}}}}}};
  return m.dump();
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

bool Alive(int pid) { return ::kill(pid, 0) == 0; }

// The module's window program started by hand, as another run of the
// program (or anything else) would start it: `env` is its whole environment.
pid_t StartViewer(int port, const std::string& log, const std::vector<std::string>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string p = std::to_string(port);
    std::vector<char*> envp;
    std::vector<std::string> store = env;
    store.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    for (std::string& e : store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"python3", kViewer.c_str(), "window", "--port",    p.c_str(),
                          "--token", "t=abc",         "--log",  log.c_str(), nullptr};
    ::execvpe("python3", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  return pid;
}

void Reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("viewer/module.json", ViewerManifest(root_ / "window.log"));
    root_.Write("page/index.html", "<p>");
    root_.Write("page/sub dir/a b.html", "<p>");
    root_.Write("page/module.json", R"({"entry":"sub dir\\a b.html"})");
    root_.Write("nopage/module.json",
                R"({"kind":"app","unconfined":true,"channel":{"command":"x"}})");
    svc_ = std::make_unique<Service>(root_.path().string());
    svc_->SetMCP(&mgr_);
    // What the agent does on a channel change: rediscover the module's tools.
    svc_->SetChannelChanged([this](const std::string& id) {
      ++changes_;
      mgr_.DiscoverOne(base::Context::Background(), id);
    });
    svc_->SetWindowGone([this](const std::string& id) {
      std::lock_guard lock(gone_mu_);
      gone_.push_back(id);
    });
  }
  std::string Log() { return root_.Read("window.log"); }
  std::vector<WindowRecord> Records() { return LoadWindowState(root_.path()); }
  std::vector<std::string> Gone() {
    std::lock_guard lock(gone_mu_);
    return gone_;
  }

  TempDir root_;
  mcp::Manager mgr_;
  std::unique_ptr<Service> svc_;
  std::atomic<int> changes_{0};
  std::mutex gone_mu_;
  std::vector<std::string> gone_;  // guarded by gone_mu_
};

TEST_F(ServiceTest, OpenBridgeShowPreviewClose) {
  auto st = svc_->OpenWindow("viewer");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(st->open);
  EXPECT_TRUE(st->bridged);
  EXPECT_TRUE(mgr_.IsHot("viewer"));
  EXPECT_EQ(changes_, 1);

  // The window got a 64-character token inside its longer argument.
  std::string log = Log();
  ASSERT_TRUE(log.starts_with("window token=t=")) << log;
  std::string token = log.substr(15, 64);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].port, st->port);
  EXPECT_EQ(records[0].token, token);
  EXPECT_NE(records[0].started, 0u);
  EXPECT_FALSE(records[0].exe.empty());
  EXPECT_EQ(fs::status(StatePath(root_.path())).permissions() & fs::perms::all, fs::perms(0600));

  // Opening again reuses the window and leaves the channel alone.
  auto again = svc_->OpenWindow("viewer");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, st->port);
  EXPECT_EQ(changes_, 1);

  auto blank = svc_->ShowDocument("viewer", "   ");
  EXPECT_EQ(blank.error().What(), "modules: cannot show a document in the window: no path given");
  auto shown = svc_->ShowDocument("viewer", " /docs/report.docx ");
  ASSERT_TRUE(shown) << shown.error().What();
  EXPECT_NE(Log().find("shown /docs/report.docx\n"), std::string::npos);
  EXPECT_EQ(svc_->StateOf("viewer").document, "/docs/report.docx");
  EXPECT_EQ(Records()[0].document, "/docs/report.docx");

  auto preview = svc_->CapturePreview("viewer");
  ASSERT_TRUE(preview) << preview.error().What();
  EXPECT_EQ(preview->mime, "image/png");
  EXPECT_TRUE(preview->data.starts_with("iVBOR"));
  EXPECT_EQ(preview->note, fmt::format("page 1\nport {}", st->port));

  auto list = svc_->List();
  auto viewer =
      std::find_if(list.begin(), list.end(), [](const Entry& e) { return e.id == "viewer"; });
  ASSERT_TRUE(viewer->window);
  EXPECT_TRUE(viewer->window->open);
  EXPECT_TRUE(viewer->window->bridged);

  int pid = records[0].pid;
  svc_->CloseWindow("viewer");
  EXPECT_FALSE(svc_->StateOf("viewer").open);
  EXPECT_FALSE(mgr_.IsHot("viewer"));
  EXPECT_FALSE(fs::exists(StatePath(root_.path())));
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
  EXPECT_TRUE(Gone().empty());
  // Headless again: the open tool answers that there is no window.
  auto headless = svc_->ShowDocument("viewer", "/x");
  EXPECT_EQ(headless.error().What(),
            "modules: cannot show a document in the window: the window is not open");
}

TEST_F(ServiceTest, ProgramThatEndsByItselfIsRetiredOnce) {
  auto st = svc_->OpenWindow("viewer");
  ASSERT_TRUE(st) << st.error().What();
  int pid = Records()[0].pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return !svc_->StateOf("viewer").open; }));
  svc_->List();
  EXPECT_EQ(Gone(), std::vector<std::string>{"viewer"});
  EXPECT_FALSE(fs::exists(StatePath(root_.path())));
  EXPECT_FALSE(mgr_.IsHot("viewer"));
}

TEST_F(ServiceTest, RefusalsAndNoManager) {
  EXPECT_TRUE(svc_->OpenWindow("absent").error().Is(kErrNoModule));
  EXPECT_TRUE(svc_->OpenWindow("page").error().Is(kErrNoWindow));
  auto nowin = svc_->OpenWindow("nopage");
  EXPECT_EQ(nowin.error().What(),
            "modules: this module declares no window: no window declared in the manifest "
            "(channel.window)");
  EXPECT_TRUE(svc_->Uninstall("core").error().Is(kErrReservedName));

  svc_->SetMCP(nullptr);
  auto st = svc_->OpenWindow("viewer");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_FALSE(st->bridged);
  EXPECT_EQ(svc_->ShowDocument("viewer", "/a").error().What(),
            "modules: cannot show a document in the window: no channel is wired to the agent");
  int pid = Records()[0].pid;
  // Uninstalling an app module with an open window ends its program.
  ASSERT_TRUE(svc_->Uninstall("viewer"));
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
  EXPECT_FALSE(fs::exists(root_ / "viewer"));
  EXPECT_FALSE(fs::exists(StatePath(root_.path())));
}

TEST_F(ServiceTest, UntrustedRootRunsNoProgram) {
  svc_->SetProgramsAllowed(false);
  auto st = svc_->OpenWindow("viewer");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "modules: this module declares no window: the modules folder lies in a workspace whose "
            "configuration is not trusted");
  svc_->CloseWindow("viewer");
  EXPECT_TRUE(mgr_.Status().empty());
  EXPECT_FALSE(fs::exists(root_ / "window.log"));
}

TEST_F(ServiceTest, WindowThatNeverListensLeavesNothing) {
  root_.Write("mute/module.json", R"({"kind":"app","unconfined":true,"channel":{"command":"x",
    "gui":"sleep","window":{"controlArgs":["30"],"bridgeArgs":["{port}"],"unconfined":true}}})");
  svc_->SetWindowStartLimit(600ms);
  auto st = svc_->OpenWindow("mute");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrWindowStart));
  EXPECT_TRUE(st.error().What().starts_with(
      "modules: the window did not come up: nothing answered on 127.0.0.1:"))
      << st.error().What();
  EXPECT_TRUE(st.error().What().ends_with(" within 600ms"));
  EXPECT_FALSE(svc_->StateOf("mute").open);
  EXPECT_FALSE(fs::exists(StatePath(root_.path())));
}

TEST_F(ServiceTest, PageModulesShareOneNode) {
  auto a = svc_->OpenLocal("page");
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_TRUE(a->ends_with("/sub%20dir/a%20b.html")) << *a;
  EXPECT_EQ(*svc_->OpenLocal("page"), *a);
  EXPECT_TRUE(svc_->OpenLocal("nopage").error().Is(kErrNoPage));
  EXPECT_TRUE(svc_->OpenLocal("absent").error().Is(kErrNoModule));
  svc_->Close("page");
  svc_->Close("page");
}

// A window left by an earlier run: its program still listens.
TEST_F(ServiceTest, AdoptsLiveWindowsAndDropsTheRest) {
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port);
  std::string log = (root_ / "window.log").string();
  // Started by an earlier run: the mark of that start is in its environment.
  const std::string launch(64, 'a');
  pid_t pid = StartViewer(*port, log, {std::string(kLaunchVariable) + "=viewer/" + launch});
  ASSERT_TRUE(WaitForPort(*port, 10s));
  auto dead_port = FreeLoopbackPort();
  std::vector<WindowRecord> left = {
      {.id = "viewer",
       .port = *port,
       .pid = pid,
       .started = *ProcessStartTime(pid),
       .exe = *ProcessExecutable(pid),
       .document = "/d.docx",
       .token = "abc",
       .launch = launch},
      {.id = "page", .port = *port},         // not an app module
      {.id = "gone", .port = *port},         // not installed
      {.id = "nopage", .port = *dead_port},  // nobody listens
  };
  SaveWindowState(root_.path(), left);

  svc_->SetAdoptedPoll(100ms);
  auto adopted = svc_->AdoptWindows();
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].id, "viewer");
  WindowState st = svc_->StateOf("viewer");
  EXPECT_TRUE(st.open);
  EXPECT_TRUE(st.bridged);
  EXPECT_EQ(st.document, "/d.docx");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, "viewer");

  // The bridge carries the recorded token: the window takes the document.
  ASSERT_TRUE(svc_->ShowDocument("viewer", "/e.docx"));
  EXPECT_NE(Log().find("shown /e.docx"), std::string::npos);

  // The program ends; the watcher notices within two probes.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(Eventually([&] { return Gone().size() == 1; }));
  EXPECT_FALSE(svc_->StateOf("viewer").open);
  EXPECT_FALSE(fs::exists(StatePath(root_.path())));
}

// A recorded process id that now names another process is neither bridged nor killed.
TEST_F(ServiceTest, AdoptionChecksTheRecordedProcess) {
  auto port = FreeLoopbackPort();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string p = std::to_string(*port);
    std::string log = (root_ / "window.log").string();
    ::execlp("python3", "python3", kViewer.c_str(), "window", "--port", p.c_str(), "--log",
             log.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(WaitForPort(*port, 10s));
  SaveWindowState(
      root_.path(),
      {{.id = "viewer", .port = *port, .pid = pid, .started = *ProcessStartTime(pid) + 1}});
  EXPECT_TRUE(svc_->AdoptWindows().empty());
  EXPECT_FALSE(svc_->StateOf("viewer").open);

  // Without a start time nothing proves whose the window is: left alone.
  SaveWindowState(root_.path(), {{.id = "viewer", .port = *port, .pid = pid}});
  EXPECT_TRUE(svc_->AdoptWindows().empty());
  svc_->CloseWindow("viewer");
  EXPECT_TRUE(Alive(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Another instance of the module's own program (the user's, or one the file
// was written to point at): the right program, its real start time, a port
// that answers. Only the mark of a start this program made lets a record take
// a window over; without it the process is neither bridged nor killed.
TEST_F(ServiceTest, AnotherInstanceOfTheModulesProgramIsNeitherAdoptedNorKilled) {
  const std::string launch(64, 'b');
  struct Case {
    std::string what;
    std::vector<std::string> env;
    std::string recorded;  // the record's launch mark
  };
  const std::vector<Case> cases = {
      {"no mark at all, none recorded", {}, ""},
      {"no mark at all", {}, launch},
      {"another start's mark",
       {std::string(kLaunchVariable) + "=viewer/" + std::string(64, 'c')},
       launch},
      {"another module's mark", {std::string(kLaunchVariable) + "=page/" + launch}, launch},
      {"the mark as a prefix", {std::string(kLaunchVariable) + "=viewer/" + launch + "0"}, launch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = FreeLoopbackPort();
    ASSERT_TRUE(port);
    pid_t pid = StartViewer(*port, (root_ / "other.log").string(), c.env);
    ASSERT_TRUE(WaitForPort(*port, 10s));
    SaveWindowState(root_.path(), {{.id = "viewer",
                                    .port = *port,
                                    .pid = pid,
                                    .started = *ProcessStartTime(pid),
                                    .exe = *ProcessExecutable(pid),
                                    .token = "abc",
                                    .launch = c.recorded}});
    EXPECT_TRUE(svc_->AdoptWindows().empty());
    EXPECT_FALSE(svc_->StateOf("viewer").open);
    EXPECT_TRUE(Records().empty());
    svc_->CloseWindow("viewer");
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still running
    Reap(pid);
  }
}

// The window one run started is taken over by the next (here a second
// service over a copy of the state), bridged, and ended when closed.
TEST_F(ServiceTest, WindowStartedByARunIsAdoptedByTheNext) {
  auto st = svc_->OpenWindow("viewer");
  ASSERT_TRUE(st) << st.error().What();
  std::vector<WindowRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].launch.size(), 64u);
  auto mark = ProcessEnvironmentValue(records[0].pid, kLaunchVariable);
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, "viewer/" + records[0].launch);

  TempDir next;
  next.Write("viewer/module.json", ViewerManifest(root_ / "window.log"));
  SaveWindowState(next.path(), records);
  Service later(next.path().string());
  auto adopted = later.AdoptWindows();
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].port, st->port);
  later.CloseWindow("viewer");
  EXPECT_TRUE(Eventually([&] { return !svc_->StateOf("viewer").open; }));
}

// A record naming a live process with the right start time, whose port
// answers, but whose process runs another program than the module's window
// (an unrelated program that got the id): neither bridged nor killed.
TEST_F(ServiceTest, AdoptionChecksTheProcessRunsTheModulesProgram) {
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port);
  // Something answers the port.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  // The recorded process: alive, its real start time, but "sleep", not python3.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Eventually([&] {
    auto exe = ProcessExecutable(pid);
    return exe && exe->find("sleep") != std::string::npos;
  }));
  auto started = ProcessStartTime(pid);
  ASSERT_TRUE(started);
  ASSERT_TRUE(ProgramFile("python3"));
  EXPECT_FALSE(RunsProgram(pid, *ProgramFile("python3")));
  EXPECT_TRUE(RunsProgram(pid, *ProgramFile("sleep")));

  // Whether the record names the program the window ran or only the
  // module's declared one.
  for (const std::string exe : {*ProgramFile("python3"), std::string()}) {
    SCOPED_TRACE(exe);
    SaveWindowState(root_.path(),
                    {{.id = "viewer", .port = *port, .pid = pid, .started = *started, .exe = exe}});
    EXPECT_TRUE(svc_->AdoptWindows().empty());
    EXPECT_FALSE(svc_->StateOf("viewer").open);
    EXPECT_TRUE(Records().empty());
  }
  svc_->CloseWindow("viewer");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still running
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(listener);
}

}  // namespace
}  // namespace quorel::modules
