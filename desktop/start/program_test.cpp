// The real program: browser mode, single instance, the fatal path, and (slow)
// the windows on a virtual display.

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/testing/bridge_client.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/modules/state.h"
#include "internal/modules/window.h"
#include "internal/provider/testing/messages_server.h"

namespace quorel::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

struct Launch {
  std::unique_ptr<base::ChildProcess> child;
  std::string url;
  uint16_t port = 0;
  std::string token;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "run");
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
  }

  std::vector<std::string> Env(const std::string& display = "") {
    std::vector<std::string> env = base::Environ();
    env = base::EnvWithout(env, [](std::string_view n) {
      // No session bus either: the program runs as on a bare display.
      return n == "DISPLAY" || n == "WAYLAND_DISPLAY" || n == "DBUS_SESSION_BUS_ADDRESS" ||
             n.starts_with("QUOREL_") || n.starts_with("XDG_") || n.starts_with("DEEPSEEK_") ||
             n.starts_with("OPENAI_") || n.starts_with("ANTHROPIC_");
    });
    env.push_back("XDG_RUNTIME_DIR=" + (tmp_ / "run").string());
    env.push_back("XDG_CONFIG_HOME=" + (tmp_ / "cfg").string());
    env.push_back("XDG_DATA_HOME=" + (tmp_ / "data").string());
    env = base::EnvSet(env, "HOME", tmp_.path().string());
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    for (const auto& e : extra_env_) env.push_back(e);
    return env;
  }

  base::ProcessOptions Options(const std::string& display = "") {
    base::ProcessOptions o;
    o.argv = {QUOREL_BINARY};
    o.env = Env(display);
    o.dir = tmp_.path();
    return o;
  }

  // Starts the program without a display and reads the address it prints.
  Launch StartBrowserMode() {
    Launch l;
    auto child = base::ChildProcess::Start(Options());
    EXPECT_TRUE(child);
    if (!child) return l;
    l.child = std::move(*child);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::ScopedCancel done(cancel);
    auto line = l.child->ReadLine(ctx, 4096);
    EXPECT_TRUE(line) << l.child->StderrTail();
    if (!line) return l;
    // "quorel: open http://127.0.0.1:<port>/…#token=<64 hex digits>"
    const std::string prefix = "quorel: open http://127.0.0.1:";
    EXPECT_TRUE(line->starts_with(prefix)) << *line;
    const size_t hash = line->find("#token=");
    EXPECT_NE(hash, std::string::npos) << *line;
    if (!line->starts_with(prefix) || hash == std::string::npos) return l;
    l.url = line->substr(std::string("quorel: open ").size());
    l.port = static_cast<uint16_t>(std::stoi(line->substr(prefix.size())));
    l.token = line->substr(hash + 7);
    EXPECT_EQ(l.token.size(), 64u);
    return l;
  }

  int Wait(base::ChildProcess& child) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::ScopedCancel done(cancel);
    auto code = child.Wait(ctx);
    return code ? *code : -1;
  }

  base::ProcessResult RunOnce(const std::string& display = "") {
    base::ProcessOptions o = Options(display);
    o.timeout = std::chrono::seconds(60);
    auto r = base::RunProcess(base::Context::Background(), o);
    EXPECT_TRUE(r);
    return r ? *r : base::ProcessResult{};
  }

  TempDir tmp_;
  std::vector<std::string> extra_env_;
};

TEST_F(ProgramTest, BrowserModeServesThePageAndRefusesForeignRequests) {
  Launch l = StartBrowserMode();
  ASSERT_NE(l.port, 0);
  EXPECT_NE(l.url.find("env=quorel-desktop"), std::string::npos);
  // Without windows the window layer is never loaded, nor the PDF renderer's
  // libraries before a PDF is written.
  auto maps = [&] {
    std::ifstream maps_file("/proc/" + std::to_string(l.child->pid()) + "/maps");
    return std::string((std::istreambuf_iterator<char>(maps_file)),
                       std::istreambuf_iterator<char>());
  };
  const std::string at_start = maps();
  ASSERT_NE(at_start.find("quorel"), std::string::npos);
  for (const char* library :
       {"libgtk-3", "libwebkit2gtk", "libayatana-appindicator", "libcairo", "libpango"}) {
    EXPECT_EQ(at_start.find(library), std::string::npos) << library;
  }
  const std::string call = "/__quorel/call/AppVersion";
  const std::string token = "X-Quorel-Token: " + l.token;
  EXPECT_EQ(testing::Request(l.port, "POST", call, {}, "[]").status, 403);
  EXPECT_EQ(testing::Request(l.port, "POST", call, {"X-Quorel-Token: nope"}, "[]").status, 403);
  EXPECT_EQ(
      testing::Request(l.port, "POST", call, {token, "Origin: http://evil.example"}, "[]").status,
      403);
  EXPECT_EQ(testing::Request(l.port, "POST", call, {token, "Host: evil.example"}, "[]").status,
            403);
  EXPECT_EQ(testing::Request(l.port, "GET", "/", {"Host: evil.example"}).status, 403);
  EXPECT_EQ(testing::Request(l.port, "GET", "/", {}).status, 200);
  testing::HttpReply version = testing::CallOp(l.port, l.token, "AppVersion", "[]");
  EXPECT_EQ(version.status, 200);
  EXPECT_NE(version.body.find(R"("version":"dev)"), std::string::npos) << version.body;
  EXPECT_EQ(testing::CallOp(l.port, l.token, "ResumeTurn", R"(["nothing"])").body,
            R"({"ok":true,"result":0})");
  // The page's events socket of the main window.
  auto ws = testing::EventSocket::Connect(l.port, "main", "quorel, token." + l.token);
  ASSERT_TRUE(ws) << ws.error().What();
  EXPECT_EQ(testing::CallOp(l.port, l.token, "ResolvePermission", R"(["gone",true,false,""])").body,
            R"({"ok":false,"error":"запрос разрешения \"gone\" не найден"})");
  auto notice = (*ws)->Read();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("perm_window_closed"), std::string::npos);

#if defined(QUOREL_HAVE_APP)
  // The per-user folder and the conversations in it are the user's alone.
  auto mode = [](const fs::path& p) {
    std::error_code ec;
    return static_cast<unsigned>(fs::status(p, ec).permissions() & fs::perms::all);
  };
  EXPECT_EQ(mode(tmp_ / "cfg" / "quorel"), 0700u);
  EXPECT_EQ(mode(tmp_ / "cfg" / "quorel" / "quorel.db"), 0600u);

  // The first PDF loads the renderer the program carries.
  testing::HttpReply pdf = testing::CallOp(
      l.port, l.token, "Export", R"([{"format":"pdf","text":"# Отчёт\n\nГотово.","title":"t"}])");
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  const nlohmann::json exported = nlohmann::json::parse(pdf.body, nullptr, false);
  ASSERT_TRUE(exported.contains("result")) << pdf.body;
  std::ifstream pdf_file(exported["result"].value("path", ""), std::ios::binary);
  std::string head(5, '\0');
  pdf_file.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-") << pdf.body;
  EXPECT_NE(maps().find("libcairo"), std::string::npos);
#endif

  ::kill(l.child->pid(), SIGTERM);
  EXPECT_EQ(Wait(*l.child), 0);
  EXPECT_NE(l.child->StderrTail().find("[startup] quorel завершён"), std::string::npos);
}

#if defined(QUOREL_HAVE_APP)
TEST_F(ProgramTest, SessionAndTurnControlOperationsReachTheService) {
  Launch l = StartBrowserMode();
  ASSERT_NE(l.port, 0);
  auto call = [&](const std::string& op, const std::string& args) {
    return nlohmann::json::parse(testing::CallOp(l.port, l.token, op, args).body);
  };
  auto ws = testing::EventSocket::Connect(l.port, "main", "quorel, token." + l.token);
  ASSERT_TRUE(ws);

  nlohmann::json created = call("CreateSession", R"([{"mode":7}])");
  ASSERT_TRUE(created["ok"]) << created.dump();
  const std::string id = created["result"]["id"];
  EXPECT_EQ(created["result"]["mode"], "auto");  // a mode that is not text: the default
  EXPECT_TRUE(call("ArchiveSession", "[\"" + id + "\"]")["ok"]);
  EXPECT_EQ(call("ListSessions", R"([{"archived":"true"}])")["result"].size(), 0u);
  EXPECT_EQ(call("ListSessions", R"([{"archived":"1"}])")["result"].size(), 1u);
  EXPECT_EQ(call("ListSessions", R"([{"archived":true}])")["result"].size(), 1u);
  nlohmann::json deleted = call("DeleteSession", "[\"" + id + "\"]");
  EXPECT_EQ(deleted["result"]["status"], "deleted");
  EXPECT_TRUE(deleted["result"].contains("undo_window_seconds"));
  EXPECT_TRUE(deleted["result"].contains("undo_until"));
  EXPECT_EQ(call("GetSession", R"(["missing"])")["ok"], false);
  EXPECT_EQ(call("SessionCheckpoints", "[\"" + id + "\"]")["ok"], true);

  // The built service answers for its tools and its storage.
  nlohmann::json tools = call("Tools", "[]");
  ASSERT_TRUE(tools["ok"]) << tools.dump();
  std::vector<std::string> names;
  for (const auto& t : tools["result"]) names.push_back(t["name"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* want : {"bash", "read", "write"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_TRUE(tools["result"][0].contains("input_schema")) << tools["result"][0].dump();
  nlohmann::json storage = call("StorageState", "[]");
  ASSERT_TRUE(storage["ok"]) << storage.dump();
  EXPECT_EQ(storage["result"]["registry"]["state"], "ok");
  EXPECT_EQ(storage["result"]["backlog"]["state"], "ok");
  EXPECT_EQ(storage["result"]["registry"]["file"], "registry.json");
  EXPECT_EQ(storage["result"]["registry"]["records"], 22);  // a new workspace is seeded

  // Turn controls without a turn answer through events.
  EXPECT_EQ(call("KillSession", "[\"" + id + "\"]")["result"], false);
  EXPECT_TRUE(call("Steer", "[\"" + id + "\",\"  \"]")["ok"]);
  auto steer = (*ws)->Read();
  ASSERT_TRUE(steer);
  nlohmann::json s = nlohmann::json::parse(*steer)["data"];
  EXPECT_EQ(s["type"], "steer_leftover");
  EXPECT_EQ(s["steer"]["reason"], "no_turn");
  EXPECT_TRUE(call("SkipStep", "[\"" + id + "\",\"step-1\",\"\"]")["ok"]);
  auto skip = (*ws)->Read();
  ASSERT_TRUE(skip);
  nlohmann::json k = nlohmann::json::parse(*skip)["data"];
  EXPECT_EQ(k["type"], "skip_missed");
  EXPECT_EQ(k["step"]["id"], "step-1");
  EXPECT_EQ(k["step"]["reason"], "no_turn");

  ::kill(l.child->pid(), SIGTERM);
  EXPECT_EQ(Wait(*l.child), 0);
}
#endif

#if defined(QUOREL_HAVE_APP)
// Running (not yet ended, or a zombie nobody reaped yet).
bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Quitting while the PDF module works on a file, by a signal or by the
// page's Quit: the call is cancelled, the module's process group ended (the
// program does not wait for the module's own limit of minutes), and the call
// still gets its answer before the program stops listening. Several rounds
// of each: the answer used to be lost now and then.
TEST_F(ProgramTest, QuittingEndsARunningPDFJobAndAnswersItsCall) {
  const fs::path module = tmp_ / "pdf" / "pdf_module.py";
  fs::create_directories(module.parent_path());
  {
    // Run by /bin/sh as the module's interpreter: a helper of its own, then
    // its pid for the test, then it waits.
    std::ofstream f(module);
    f << "sleep 1000 &\n"
      << "echo $! > '" << (tmp_ / "pdf" / "helper").string() << "'\n"
      << "echo $$ > '" << (tmp_ / "pdf" / "pid.new").string() << "'\n"
      << "mv '" << (tmp_ / "pdf" / "pid.new").string() << "' '" << (tmp_ / "pdf" / "pid").string()
      << "'\nwait\n";
  }
  extra_env_ = {"QUOREL_PDF_MODULE=" + module.string(), "QUOREL_PDF_PYTHON=/bin/sh"};
  auto read_pid = [&](const char* name) {
    std::ifstream f(tmp_ / "pdf" / name);
    pid_t pid = 0;
    f >> pid;
    return pid;
  };
  // "%PDF-1.4\n"
  const std::pair<const char*, const char*> kJobs[] = {
      {"PDFExtract", R"([{"pdf":"JVBERi0xLjQK"}])"},
      {"PDFToDocx", R"([{"pdf":"JVBERi0xLjQK","title":"t"}])"}};
  for (int round = 0; round < 3; ++round) {
    for (const auto& [op, args] : kJobs) {
      for (const bool by_signal : {true, false}) {
        SCOPED_TRACE(
            fmt::format("round {}: {} quit by {}", round, op, by_signal ? "SIGTERM" : "the page"));
        fs::remove(tmp_ / "pdf" / "pid");
        fs::remove(tmp_ / "pdf" / "helper");
        Launch l = StartBrowserMode();
        ASSERT_NE(l.port, 0);
        testing::HttpReply reply;
        std::thread call(
            [&, op = op, args = args] { reply = testing::CallOp(l.port, l.token, op, args); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(tmp_ / "pdf" / "pid") && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const bool started = fs::exists(tmp_ / "pdf" / "pid");
        const pid_t module_pid = started ? read_pid("pid") : 0;
        const pid_t helper_pid = started ? read_pid("helper") : 0;
        if (by_signal) {
          ::kill(l.child->pid(), SIGTERM);
        } else {
          EXPECT_EQ(testing::CallOp(l.port, l.token, "Quit", "[]").body,
                    R"({"ok":true,"result":null})");
        }
        EXPECT_EQ(Wait(*l.child), 0) << l.child->StderrTail();
        call.join();
        ASSERT_TRUE(started) << l.child->StderrTail();
        EXPECT_EQ(reply.status, 200) << reply.body << l.child->StderrTail();
        EXPECT_EQ(reply.body,
                  R"({"ok":false,"error":"прервано: программа закрывается","status":503})");
        EXPECT_FALSE(ProcessAlive(module_pid));
        EXPECT_FALSE(ProcessAlive(helper_pid));
        if (helper_pid > 0 && ProcessAlive(helper_pid)) ::kill(helper_pid, SIGKILL);
        if (HasFailure()) return;
      }
    }
  }
}
#endif

#if defined(QUOREL_HAVE_APP)
// A module window left open by an earlier run is taken over at start, its
// channel pointed at it, and closed with the program.
TEST_F(ProgramTest, AModuleWindowLeftOpenIsTakenOverAndClosedAtTheEnd) {
  const std::string viewer = QUOREL_MODULES_TESTDATA "/viewer.py";
  const fs::path mods = tmp_ / "mods";
  const fs::path log = tmp_ / "window.log";
  nlohmann::json manifest = {
      {"kind", "app"},
      {"unconfined", true},
      {"channel",
       {{"command", "python3"},
        {"args", {viewer, "channel"}},
        {"gui", "python3"},
        {"window",
         {{"controlArgs",
           {viewer, "window", "--port", "{port}", "--token", "{token}", "--log", log.string()}},
          {"bridgeArgs", {viewer, "channel", "--port", "{port}", "--token", "{token}"}},
          {"openTool", "open"},
          {"unconfined", true}}}}}};
  tmp_.Write("mods/viewer/module.json", manifest.dump());

  auto port = modules::FreeLoopbackPort();
  ASSERT_TRUE(port);
  // Left by an earlier run: the mark of that start is in its environment.
  const std::string launch(64, 'e');
  base::ProcessOptions window;
  window.argv = {"python3", viewer, "window", "--port",    std::to_string(*port),
                 "--token", "tok",  "--log",  log.string()};
  window.env = std::vector<std::string>{
      "PATH=/usr/local/bin:/usr/bin:/bin",
      std::string(modules::kLaunchVariable) + "=" + modules::LaunchMark("viewer", launch)};
  auto win = base::ChildProcess::Start(window);
  ASSERT_TRUE(win);
  ASSERT_TRUE(modules::WaitForPort(*port, std::chrono::seconds(30)));
  modules::SaveWindowState(mods, {{.id = "viewer",
                                   .port = *port,
                                   .pid = (*win)->pid(),
                                   .started = *modules::ProcessStartTime((*win)->pid()),
                                   .exe = *modules::ProcessExecutable((*win)->pid()),
                                   .document = "",
                                   .token = "tok",
                                   .launch = launch}});
  extra_env_.push_back("QUOREL_MODULES_DIR=" + mods.string());

  Launch l = StartBrowserMode();
  ASSERT_NE(l.port, 0);
  auto call = [&](const std::string& op, const std::string& args) {
    return nlohmann::json::parse(testing::CallOp(l.port, l.token, op, args).body);
  };
  nlohmann::json list = call("ModulesList", "[]");
  ASSERT_TRUE(list["ok"]) << list.dump();
  nlohmann::json entry = list["result"]["modules"][0];
  EXPECT_EQ(entry["id"], "viewer");
  EXPECT_EQ(entry["window"]["open"], true);
  EXPECT_EQ(entry["window"]["bridged"], true) << l.child->StderrTail();
  EXPECT_EQ(entry["window"]["port"], *port);

  // The agent's channel now acts inside the window, with its token.
  nlohmann::json shown = call("ModulesWindowShow", R"([{"id":"viewer","path":"/docs/a.docx"}])");
  EXPECT_TRUE(shown["ok"]) << shown.dump();
  EXPECT_NE(tmp_.Read("window.log").find("shown /docs/a.docx"), std::string::npos);

  ::kill(l.child->pid(), SIGTERM);
  EXPECT_EQ(Wait(*l.child), 0);
  EXPECT_EQ(Wait(**win), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(mods / ".windows.json"));
}

TEST_F(ProgramTest, AChatTurnStreamsToThePageAndReplays) {
  using provider::testing::Data;
  provider::testing::MessagesServer model;
  nlohmann::json delta = {{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", "Привет!"}}}};
  model.Push(provider::testing::ScriptedReply::Stream(
      Data(
          R"({"type":"message_start","message":{"model":"m","content":[],"usage":{"input_tokens":20,"output_tokens":1}}})") +
      Data(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      Data(delta.dump()) + Data(R"({"type":"content_block_stop","index":0})") +
      Data(
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})") +
      Data(R"({"type":"message_stop"})")));
  extra_env_ = {"DEEPSEEK_API_KEY=test-key", "DEEPSEEK_BASE_URL=" + model.BaseUrl()};
  Launch l = StartBrowserMode();
  ASSERT_NE(l.port, 0);
  auto call = [&](const std::string& op, const std::string& args) {
    return nlohmann::json::parse(testing::CallOp(l.port, l.token, op, args).body);
  };
  auto ws = testing::EventSocket::Connect(l.port, "main", "quorel, token." + l.token);
  ASSERT_TRUE(ws);
  nlohmann::json created = call("CreateSession", "[{}]");
  ASSERT_TRUE(created["ok"]) << created.dump();
  const std::string id = created["result"]["id"];
  // A turn without a session id is refused: nothing runs, nothing is stored.
  nlohmann::json nameless = call("ChatStream", R"(["","Скажи привет","plain","","",null])");
  EXPECT_FALSE(nameless["ok"]) << nameless.dump();
  nlohmann::json started =
      call("ChatStream", "[\"" + id + "\",\"Скажи привет\",\"plain\",\"\",\"\",null]");
  ASSERT_TRUE(started["ok"]) << started.dump();
  std::vector<nlohmann::json> events;
  std::string text;
  while (true) {
    auto frame = (*ws)->Read(30000);
    ASSERT_TRUE(frame) << frame.error().What() << l.child->StderrTail();
    nlohmann::json e = nlohmann::json::parse(*frame)["data"];
    events.push_back(e);
    if (e["type"] == "delta") text += e["delta"].get<std::string>();
    if (e["type"] == "done") break;
  }
  EXPECT_EQ(events.front()["type"], "thinking");
  EXPECT_EQ(events.front()["session_id"], id);
  EXPECT_EQ(text, "Привет!");
  EXPECT_EQ(events.back()["content"], "Привет!");
  EXPECT_EQ(events.back()["session_id"], id);
  // A reload right after the turn picks it up again.
  nlohmann::json resumed = call("ResumeTurn", "[\"" + id + "\"]");
  EXPECT_GE(resumed["result"].get<int>(), static_cast<int>(events.size()));
  auto pickup = (*ws)->Read();
  ASSERT_TRUE(pickup);
  EXPECT_EQ(nlohmann::json::parse(*pickup)["data"]["type"], "pickup");
  nlohmann::json sessions = call("ListSessions", "[{}]");
  ASSERT_TRUE(sessions["ok"]) << sessions.dump();
  for (const auto& s : sessions["result"]) EXPECT_NE(s.value("id", ""), "") << s.dump();
  ::kill(l.child->pid(), SIGTERM);
  EXPECT_EQ(Wait(*l.child), 0);

  // The session's trace summarises the events the page got.
  std::set<std::string> traced;
  for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "traces") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record["type"] == "ws_event" && record["session_id"] == id) {
        traced.insert(record["data"]["wire_type"].get<std::string>());
      }
    }
  }
  EXPECT_TRUE(traced.contains("delta")) << l.child->StderrTail();
  EXPECT_TRUE(traced.contains("done"));
  EXPECT_TRUE(traced.contains("pickup"));
}
#endif

TEST_F(ProgramTest, SecondStartHandsOverAndAKilledHolderLeavesNoLock) {
  Launch first = StartBrowserMode();
  ASSERT_NE(first.port, 0);
  base::ProcessResult second = RunOnce();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("уже запущен"), std::string::npos) << second.err;
  // The running program heard it: it prints its address again.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  base::ScopedCancel done(cancel);
  auto again = first.child->ReadLine(ctx, 4096);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "quorel: open " + first.url);

  ::kill(first.child->pid(), SIGKILL);
  Wait(*first.child);
  Launch after = StartBrowserMode();
  ASSERT_NE(after.port, 0);
  EXPECT_NE(after.token, first.token);
  ::kill(after.child->pid(), SIGTERM);
  EXPECT_EQ(Wait(*after.child), 0);
}

// A run that dies of a fatal signal leaves its report; the next start files
// exactly one "go_panic" finding, and the start after that none.
TEST_F(ProgramTest, ACrashIsFiledOnceByTheNextStart) {
  extra_env_.push_back("ASAN_OPTIONS=handle_segv=0:detect_leaks=0");
  Launch first = StartBrowserMode();
  ASSERT_NE(first.port, 0);
  // The workspace the program chose, from its start-up line.
  const std::string log = first.child->StderrTail();
  const std::string marker = ": рабочая папка ";
  const size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t end = log.find(" (", at);
  const fs::path state =
      fs::path(log.substr(at + marker.size(), end - at - marker.size())) / ".quorel";
  ::kill(first.child->pid(), SIGSEGV);
  EXPECT_EQ(Wait(*first.child), 128 + SIGSEGV);
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string report = read(state / "panic-crash.log");
  EXPECT_NE(report.find("fatal error: SIGSEGV"), std::string::npos) << report;

  auto panics = [&] {
    std::ifstream in(state / "registry.json");
    const nlohmann::json entries = nlohmann::json::parse(in, nullptr, false);
    int64_t count = 0;
    int found = 0;
    for (const auto& e : entries) {
      if (e.value("code", "") == "go_panic") {
        ++found;
        count = e.value("count", int64_t{0});
      }
    }
    return std::pair{found, count};
  };
  for (int run = 0; run < 2; ++run) {
    Launch next = StartBrowserMode();
    ASSERT_NE(next.port, 0);
    ::kill(next.child->pid(), SIGTERM);
    EXPECT_EQ(Wait(*next.child), 0);
    EXPECT_EQ(panics(), (std::pair<int, int64_t>{1, 1})) << "run " << run;
  }
  EXPECT_EQ(read(state / "panic-crash.log"), "");
}

TEST_F(ProgramTest, AStartThatCannotTakeTheLockFailsWithTheLog) {
  // The lock's folder cannot be made: not the "already running" case.
  fs::remove_all(tmp_ / "run");
  std::ofstream(tmp_.path() / "run") << "not a folder";
  base::ProcessResult r = RunOnce();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("не удалось запуститься"), std::string::npos) << r.err;
  const std::string log = tmp_.Read("cfg/quorel/startup-error.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\t'), 2) << log;
  EXPECT_NE(log.find("single instance"), std::string::npos);
}

TEST_F(ProgramTest, ADisplayThatCannotBeOpenedEndsWithStatusThree) {
  base::ProcessResult r = RunOnce(":4095");
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("-browser"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(tmp_ / "run/quorel/quorel.lock"));  // nothing was started
}

TEST_F(ProgramTest, BadOptionsShowTheUsage) {
  base::ProcessOptions o = Options();
  o.argv.push_back("-nope");
  auto r = base::RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_NE(r->err.find("usage: quorel"), std::string::npos);
}

// The Latin words a Russian log line may hold: names of programs, services
// and mechanisms (compared without regard to case).
const std::set<std::string> kLogNames = {"quorel", "deepseek",   "openai",   "ollama", "anthropic",
                                         "qwen",   "bubblewrap", "landlock", "unix",   "cron"};

// Why a line of the program's log is not Russian; empty when it is. A
// Russian line has Cyrillic words, and each Latin word in it is a name, an
// abbreviation (MCP, JSON), or code: a path, an address, a file name, a
// variable, an option, a value, an id (team-chat), a quoted text. What a
// library or the system said may stand in brackets after a Russian sentence,
// as its detail.
std::string NotRussian(std::string_view line) {
  std::string_view tail = line;
  // The component tag ("[startup] ") is the system's own name.
  if (tail.starts_with('[')) {
    const size_t end = tail.find("] ");
    if (end != std::string_view::npos) tail.remove_prefix(end + 2);
  }
  if (tail.find_first_of("\xD0\xD1") == std::string_view::npos) return "no Russian word";
  // The details in brackets that follow Russian words are left out.
  std::string kept;
  int depth = 0;
  bool russian = false;
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    if (depth == 0 && (c == '\xD0' || c == '\xD1')) russian = true;
    if (c == '(' && (depth > 0 || russian)) {
      ++depth;
      continue;
    }
    if (c == ')' && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) kept += c;
  }
  std::string_view rest = kept;
  const auto latin = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t at = 0;
  while (at < rest.size()) {
    const size_t space = std::min(rest.find(' ', at), rest.size());
    std::string_view token = rest.substr(at, space - at);
    at = space + 1;
    if (std::none_of(token.begin(), token.end(), latin)) continue;
    // Code: paths, files, addresses, variables, values, quoted texts.
    if (token.find_first_of("/._=@|*<>$#%\"0123456789") != std::string_view::npos) continue;
    while (!token.empty() && !latin(token.front())) token.remove_prefix(1);
    while (!token.empty() && !latin(token.back())) token.remove_suffix(1);
    // A name with its model, "openai(local-model)".
    if (token.find('(') != std::string_view::npos) continue;
    // An id of lower-case words joined by hyphens.
    if (token.find('-') != std::string_view::npos &&
        std::all_of(token.begin(), token.end(),
                    [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
      continue;
    }
    for (size_t from = 0; from <= token.size();) {
      const size_t dash = std::min(token.find('-', from), token.size());
      const std::string_view word = token.substr(from, dash - from);
      from = dash + 1;
      if (word.empty() || std::none_of(word.begin(), word.end(), latin)) continue;
      if (word.size() > 1 &&
          std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        continue;  // an abbreviation
      }
      std::string lower(word);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!kLogNames.contains(lower)) return "the word " + std::string(word);
    }
  }
  return "";
}

// Checks each line of `log` with NotRussian; the number of lines.
size_t ExpectEveryLineRussian(const std::string& log) {
  size_t lines = 0;
  for (size_t from = 0; from < log.size();) {
    const size_t end = std::min(log.find('\n', from), log.size());
    const std::string_view line = std::string_view(log).substr(from, end - from);
    from = end + 1;
    if (line.empty()) continue;
    ++lines;
    const std::string why = NotRussian(line);
    EXPECT_EQ(why, "") << line;
  }
  return lines;
}

// Everything the program writes to its log from its start to its end is in
// Russian, whichever provider it starts with: a start without a keyring, one
// without a key in a workspace whose own settings are left off, one with a
// DeepSeek key and a spending cap, and one with an OpenAI-compatible server
// as its provider. The windows' start is checked below.
TEST_F(ProgramTest, EveryLineItLogsFromStartToEndIsRussian) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      // A session bus that answers nobody: no keyring to keep the key in
      // (first: once the key file is there, it is kept there).
      {"no keyring", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_ / "run" / "no-bus").string()}},
      {"no key, an untrusted workspace", {}},
      {"DeepSeek",
       {"DEEPSEEK_API_KEY=k-1", "DEEPSEEK_BASE_URL=http://127.0.0.1:1", "QUOREL_SPEND_LIMIT=5",
        "QUOREL_THINKING=off"}},
      {"OpenAI-compatible",
       {"QUOREL_PROVIDER=openai", "OPENAI_BASE_URL=http://127.0.0.1:1/v1", "OPENAI_API_KEY=k-2",
        "OPENAI_MODEL=local-model", "OPENAI_OMIT_TEMPERATURE=1", "QUOREL_AUX_PROVIDER=local"}},
  };
  // The launch folder is the workspace, with settings of its own that are
  // not trusted.
  tmp_.Write(".quorel/cron.json", "[]");
  tmp_.Write(".quorel/mcp.json", R"({"mcpServers":{}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    extra_env_ = c.env;
    Launch l = StartBrowserMode();
    ASSERT_NE(l.port, 0);
    ::kill(l.child->pid(), SIGTERM);
    ASSERT_EQ(Wait(*l.child), 0);
    const std::string log = l.child->StderrTail();
    EXPECT_NE(log.find("[startup] quorel завершён"), std::string::npos) << log;
    EXPECT_GE(ExpectEveryLineRussian(log), 5u) << log;
  }
}

// Waits until the program's standard error holds `needle`.
bool WaitForLog(base::ChildProcess& child, const std::string& needle, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (child.StderrTail().find(needle) != std::string::npos) return true;
    if (!child.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Saves the whole virtual screen as a PNG; returns how many distinct colours it holds.
int Screenshot(GdkDisplay* display, const fs::path& file) {
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (shot == nullptr) return 0;
  fs::create_directories(file.parent_path());
  gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  std::set<uint32_t> colours;
  const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 4) {
      const guchar* p = px + y * stride + x * n;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  }
  g_object_unref(shot);
  return static_cast<int>(colours.size());
}

// Screenshot once the page has painted (more than two colours on the
// screen), giving a loaded machine up to 30 s; the colours of the last try.
int ScreenshotWhenPainted(GdkDisplay* display, const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int colours = 0;
  while ((colours = Screenshot(display, file)) <= 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return colours;
}

// The processes whose environment holds `entry` (zombies aside), each as
// "<pid> <command line>".
std::vector<std::string> ProcessesWithEnvEntry(const std::string& entry) {
  std::vector<std::string> found;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string pid = dir.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::ifstream environ(dir.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (("\0" + env).find("\0" + entry + "\0") == std::string::npos) continue;
    std::ifstream cmdline(dir.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::replace(args.begin(), args.end(), '\0', ' ');
    found.push_back(pid + " " + args);
  }
  return found;
}

// The web processes among the children of `parent`.
int WebProcessesOf(pid_t parent) {
  int count = 0;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    std::ifstream stat(dir.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == parent && state != 'Z' &&
        line.substr(open + 1, close - open - 1).starts_with("WebKitWebProc")) {
      ++count;
    }
  }
  return count;
}

// The windows on a display without a session bus (a bare X server, as the
// benchmarks and CI have), from the welcome window to the main one, and then
// the end: whatever the program started for its windows (a bus, the
// accessibility services on it, the web processes) ends with it.
TEST_F(ProgramTest, SlowWindowsMapOnAVirtualDisplay) {
  // Every process started on the program's behalf inherits this mark.
  const std::string mark = "QUOREL_TEST_PROCESS_MARK=" + base::RandomHex(8);
  extra_env_.push_back(mark);
  // Once the main window shows, its page enters it as the welcome page does
  // when the user is through: the welcome window goes.
  const fs::path enter = tmp_ / "enter.js";
  std::ofstream(enter) << "if (document.visibilityState === 'visible' && !window.__entered) {\n"
                       << "  window.__entered = true;\n"
                       << "  fetch('/__quorel/call/EnterMain', {method: 'POST', body: '[]',\n"
                       << "    headers: {'X-Quorel-Token': window.__QUOREL_BRIDGE__.token}});\n"
                       << "}\n";
  extra_env_.push_back("QUOREL_DRIVE_SCRIPT=" + enter.string());
  base::ProcessOptions xvfb;
  xvfb.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  auto server = base::ChildProcess::Start(xvfb);
  ASSERT_TRUE(server) << server.error().What();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::ScopedCancel done(cancel);
  auto number = (*server)->ReadLine(ctx, 64);
  ASSERT_TRUE(number) << (*server)->StderrTail();
  const std::string display = ":" + *number;

  base::ProcessOptions options = Options(display);
  // GTK, fontconfig and WebKit keep caches for the life of the process. Set,
  // not appended: the test presets give ASAN_OPTIONS already, and the first
  // entry of a name is the one the program reads.
  *options.env = base::EnvSet(*options.env, "ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
  auto program = base::ChildProcess::Start(options);
  ASSERT_TRUE(program);
  base::ChildProcess& quorel = **program;
  ASSERT_TRUE(WaitForLog(quorel, "окно \"welcome\" показано")) << quorel.StderrTail();
  ASSERT_TRUE(WaitForLog(quorel, "страница окна \"welcome\" загружена")) << quorel.StderrTail();
  // A window is shown only once its page has loaded: no blank window.
  auto before = [&quorel](const std::string& first, const std::string& second) {
    const std::string log = quorel.StderrTail();
    const size_t a = log.find(first), b = log.find(second);
    return a != std::string::npos && b != std::string::npos && a < b;
  };
  EXPECT_TRUE(before("страница окна \"welcome\" загружена", "окно \"welcome\" показано"))
      << quorel.StderrTail();

  GdkDisplay* gdk = gdk_display_open(display.c_str());
  ASSERT_NE(gdk, nullptr);
  const fs::path artefacts = QUOREL_TEST_ARTEFACTS;
  EXPECT_GT(ScreenshotWhenPainted(gdk, artefacts / "welcome-window.png"), 2);

  // A second start brings up the main window.
  base::ProcessResult second = RunOnce(display);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(WaitForLog(quorel, "окно \"main\" показано")) << quorel.StderrTail();
  ASSERT_TRUE(WaitForLog(quorel, "страница окна \"main\" загружена")) << quorel.StderrTail();
  EXPECT_TRUE(before("страница окна \"main\" загружена", "окно \"main\" показано"))
      << quorel.StderrTail();
  EXPECT_GT(ScreenshotWhenPainted(gdk, artefacts / "main-window.png"), 2);
  gdk_display_close(gdk);
  // The welcome page's web process goes with its view: one is left.
  ASSERT_TRUE(WaitForLog(quorel, "страница приветствия закрыта")) << quorel.StderrTail();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (WebProcessesOf(quorel.pid()) > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(WebProcessesOf(quorel.pid()), 1);

  ::kill(quorel.pid(), SIGTERM);
  EXPECT_EQ(Wait(quorel), 0) << quorel.StderrTail();
  // Windows, their pages, the bus of the program's own and a key kept
  // without a keyring: every line of the log in Russian here too.
  EXPECT_GE(ExpectEveryLineRussian(quorel.StderrTail()), 5u);
  // Nothing of the program is left once it has ended (a moment for the
  // kernel to take down what was ended last), while the display stays.
  std::vector<std::string> left = ProcessesWithEnvEntry(mark);
  until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = ProcessesWithEnvEntry(mark);
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
  for (const std::string& p : left) ::kill(std::stoi(p), SIGKILL);
  (*server)->Terminate(std::chrono::seconds(2));
}

}  // namespace
}  // namespace quorel::desktop
