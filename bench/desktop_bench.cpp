// The desktop program: how fast a chat event reaches the page over the
// event socket (next to a plain loopback TCP round of the same bytes), how
// long a 10 MB file takes to reach a bound call as bytes (next to the same
// file as base64 in JSON), how
// long the program takes from start to a mapped window (next to its start in
// browser mode), from start to a loaded and shown main window with a profile
// that has been through the welcome (goal: 800 ms), and its memory when idle:
// RSS and PSS of the core and of every web process (goal: 150 MB PSS in all),
// next to an empty WebKitGTK window's processes (the floor under that figure).
// The windows run without a session bus, as on a bare display: the program
// starts one of its own (counted with it), and so does the floor's window.
// The window figures' time is start to the window mapped, per run; the
// windows are drawn as on a machine without a GPU (Xvfb). QUOREL_BENCH_PROGRAM
// names another build of the program to measure instead (a baseline).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "desktop/bridge/bridge_server.h"
#include "desktop/testing/bridge_client.h"
#include "desktop/windows/session_bus.h"
#include "internal/base/base64.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void ReportLatencies(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

// A chat delta as the page receives it.
nlohmann::json SampleEvent() {
  return {{"type", "delta"}, {"session_id", "s-0123456789"}, {"delta", std::string(40, 'x')}};
}

void BM_EmitToPage(benchmark::State& state) {
  auto server = desktop::BridgeServer::Start(
      {.token = "t0k3n",
       .call =
           [](const base::Context&, std::string_view, const nlohmann::json&,
              const std::optional<desktop::BridgeServer::Bytes>&) {
             return base::Result<nlohmann::json>(nlohmann::json());
           },
       .max_body = size_t{80} << 20,
       .port = 0});
  if (!server) return state.SkipWithError(server.error().What().c_str());
  auto ws =
      desktop::testing::EventSocket::Connect((*server)->Port(), "main", "quorel, token.t0k3n");
  if (!ws) return state.SkipWithError(ws.error().What().c_str());
  while ((*server)->Listeners("main") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const nlohmann::json event = SampleEvent();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (*server)->Emit("main", "chat", event);
    auto frame = (*ws)->Read();
    if (!frame) return state.SkipWithError(frame.error().What().c_str());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ReportLatencies(state, us);
}
BENCHMARK(BM_EmitToPage)->Iterations(2000)->UseRealTime();

// Baseline: the same bytes written to a loopback TCP socket and read back.
void BM_EmitToPageBaselineLoopbackTcp(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const int server = ::accept(listener, nullptr, nullptr);
  int one = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const std::string bytes = R"({"event":"chat","data":)" + SampleEvent().dump() + "}";
  std::vector<char> buf(bytes.size());
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)!::write(server, bytes.data(), bytes.size());
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(client, buf.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ReportLatencies(state, us);
  ::close(client);
  ::close(server);
  ::close(listener);
}
BENCHMARK(BM_EmitToPageBaselineLoopbackTcp)->Iterations(2000)->UseRealTime();

// A 10 MB file handed to a bound call as the request's body (how the editor
// sends an opened DOCX), next to its base64 in a JSON argument that the call
// decodes (how it went before; the page's own encoding not counted).
void UploadToCall(benchmark::State& state, bool as_bytes) {
  auto server = desktop::BridgeServer::Start(
      {.token = "t0k3n",
       .call = [](const base::Context&, std::string_view, const nlohmann::json& args,
                  const std::optional<desktop::BridgeServer::Bytes>& bytes_in)
           -> base::Result<nlohmann::json> {
         if (bytes_in) return nlohmann::json(bytes_in->size());
         auto bytes = base::DecodeBase64(args[0]["data"].get_ref<const std::string&>());
         if (!bytes) return bytes.error();
         return nlohmann::json(bytes->size());
       },
       .max_body = size_t{80} << 20,
       .port = 0});
  if (!server) return state.SkipWithError(server.error().What().c_str());
  std::string file(size_t{10} << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : file) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::vector<std::string> headers = {"X-Quorel-Token: t0k3n"};
  std::string body;
  if (as_bytes) {
    headers.push_back("Content-Type: application/octet-stream");
    headers.push_back("X-Quorel-Args: %5B%7B%22name%22%3A%22a.docx%22%7D%5D");
    body = file;
  } else {
    headers.push_back("Content-Type: application/json");
    body = nlohmann::json::array({{{"data", base::EncodeBase64(file)}, {"name", "a.docx"}}}).dump();
  }
  const std::string want = fmt::format(R"({{"ok":true,"result":{}}})", file.size());
  for (auto _ : state) {
    desktop::testing::HttpReply r =
        desktop::testing::Request((*server)->Port(), "POST", "/__quorel/call/Open", headers, body);
    if (r.body != want) return state.SkipWithError(("answer: " + r.body.substr(0, 200)).c_str());
  }
  state.counters["MB"] = static_cast<double>(body.size()) / 1e6;
}
void BM_UploadDocxAsBytes(benchmark::State& state) { UploadToCall(state, true); }
BENCHMARK(BM_UploadDocxAsBytes)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_UploadDocxAsBase64JsonBaseline(benchmark::State& state) { UploadToCall(state, false); }
BENCHMARK(BM_UploadDocxAsBase64JsonBaseline)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The program measured: this build's, or the one QUOREL_BENCH_PROGRAM names.
std::string Program() {
  const char* other = std::getenv("QUOREL_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : QUOREL_BINARY;
}

// The program's private folders for one run.
std::vector<std::string> ProgramEnv(const fs::path& home, const std::string& display) {
  // No session bus: the windows run as on a bare display, the same on every
  // machine (the program then starts a bus of its own, counted with it).
  std::vector<std::string> env = base::EnvWithout(base::Environ(), [](std::string_view n) {
    return n == "DISPLAY" || n == "WAYLAND_DISPLAY" || n == "DBUS_SESSION_BUS_ADDRESS" ||
           n.starts_with("XDG_") || n.starts_with("QUOREL_");
  });
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "cfg").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env = base::EnvSet(env, "HOME", home.string());
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

// A "<key> <n> kB" line of a /proc file of `pid`, in KiB; 0 when unknown.
double ProcKib(int pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size()));
  }
  return 0;
}

// Resident memory of a process in KiB (VmRSS).
double RssKib(int pid) { return ProcKib(pid, "status", "VmRSS:"); }

// Proportional set size of one process in KiB (its share of shared pages).
double PssKib(int pid) { return ProcKib(pid, "smaps_rollup", "Pss:"); }

// The descendants of `pid` (the web and network processes).
std::vector<int> Descendants(int pid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(e.path() / "stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = content.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char st = 0;
    std::sscanf(content.c_str() + close + 2, "%c %d", &st, &ppid);
    if (ppid == pid) {
      out.push_back(std::stoi(name));
      for (int grandchild : Descendants(std::stoi(name))) out.push_back(grandchild);
    }
  }
  return out;
}

// Resident memory of the descendants of `pid` (the web and network processes).
double ChildrenRssKib(int pid) {
  double total = 0;
  for (int d : Descendants(pid)) total += RssKib(d);
  return total;
}

std::string ProcessName(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool WaitForLog(base::ChildProcess& child, const std::string& needle) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until && child.Running()) {
    if (child.StderrTail().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Start to a usable page address without windows, and the idle memory then.
void BM_StartBrowserModeBaseline(benchmark::State& state) {
  double rss = 0;
  for (auto _ : state) {
    base::testing::TempDir home;
    base::ProcessOptions o;
    o.argv = {Program()};
    o.env = ProgramEnv(home.path(), "");
    o.dir = home.path();
    auto child = base::ChildProcess::Start(o);
    if (!child) return state.SkipWithError(child.error().What().c_str());
    auto line = (*child)->ReadLine(base::Context::Background(), 4096);
    if (!line) return state.SkipWithError("no address printed");
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss = RssKib((*child)->pid());
    ::kill((*child)->pid(), SIGTERM);
    (void)(*child)->Wait(base::Context::Background());
    state.ResumeTiming();
  }
  state.counters["idle_rss_mib"] = rss / 1024;
}
BENCHMARK(BM_StartBrowserModeBaseline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start to the welcome window mapped on a virtual display, and the idle
// memory of the program and of its web processes.
void BM_StartToWindowMapped(benchmark::State& state) {
  base::ProcessOptions xvfb;
  xvfb.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  auto server = base::ChildProcess::Start(xvfb);
  if (!server) return state.SkipWithError("no Xvfb");
  auto number = (*server)->ReadLine(base::Context::Background(), 64);
  if (!number) return state.SkipWithError("Xvfb did not start");
  double core = 0, web = 0, mapped_ms = 0, build_ms = 0;
  for (auto _ : state) {
    base::testing::TempDir home;
    base::ProcessOptions o;
    o.argv = {Program()};
    o.env = ProgramEnv(home.path(), ":" + *number);
    o.env->push_back("ASAN_OPTIONS=detect_leaks=0");
    o.dir = home.path();
    const auto t0 = Clock::now();
    auto child = base::ChildProcess::Start(o);
    if (!child) return state.SkipWithError(child.error().What().c_str());
    if (!WaitForLog(**child, "окно \"welcome\" показано")) return state.SkipWithError("no window");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    WaitForLog(**child, "страница окна \"welcome\" загружена");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The program's own figures: start to mapped, and the service's build within it.
    const std::string log = (*child)->StderrTail();
    auto number_before = [&](const std::string& tail) {
      const size_t at = log.find(tail);
      if (at == std::string::npos) return 0.0;
      size_t begin = at;
      while (begin > 0 && std::isdigit(static_cast<unsigned char>(log[begin - 1]))) --begin;
      return begin == at ? 0.0 : std::stod(log.substr(begin, at - begin));
    };
    mapped_ms = number_before(" ms after start");
    build_ms = number_before(" ms\n");
    core = RssKib((*child)->pid());
    web = ChildrenRssKib((*child)->pid());
    ::kill((*child)->pid(), SIGTERM);
    (void)(*child)->Wait(base::Context::Background());
  }
  state.counters["mapped_ms"] = mapped_ms;
  state.counters["mapped_without_build_ms"] = mapped_ms - build_ms;
  state.counters["idle_core_rss_mib"] = core / 1024;
  state.counters["idle_web_rss_mib"] = web / 1024;
  (*server)->Terminate(std::chrono::seconds(2));
}
// Manual time: the web processes keep the program's standard error open for
// a moment after it ends, and that wait is no part of the start.
BENCHMARK(BM_StartToWindowMapped)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// Start to the main window shown with its page loaded, warm: the profile has
// been through the welcome (its page, loading hidden, hands over at once),
// the libraries are in the page cache. The time is start to the main window
// mapped (shown only once its page has loaded); the counters give the
// median, fastest and slowest run. Then, after 3 idle seconds, RSS and PSS
// of the core and of each web process, each printed, and their sums.
void BM_StartToMainWindowWarm(benchmark::State& state) {
  base::ProcessOptions xvfb;
  xvfb.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  auto server = base::ChildProcess::Start(xvfb);
  if (!server) return state.SkipWithError("no Xvfb");
  auto number = (*server)->ReadLine(base::Context::Background(), 64);
  if (!number) return state.SkipWithError("Xvfb did not start");
  base::testing::TempDir home;
  auto start = [&](bool mark_welcomed) {
    base::ProcessOptions o;
    o.argv = {Program()};
    o.env = ProgramEnv(home.path(), ":" + *number);
    o.env->push_back("ASAN_OPTIONS=detect_leaks=0");
    if (mark_welcomed) {
      // The mark the welcome leaves when the user is through with it.
      const fs::path script = home.path() / "welcomed.js";
      std::ofstream(script) << "localStorage.setItem('quorel-onboarded', '1');";
      o.env->push_back("QUOREL_DRIVE_SCRIPT=" + script.string());
    }
    o.dir = home.path();
    return base::ChildProcess::Start(o);
  };
  {
    auto first = start(true);
    if (!first) return state.SkipWithError(first.error().What().c_str());
    if (!WaitForLog(**first, "страница окна \"main\" загружена")) {
      return state.SkipWithError("the main page did not load");
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the script runs every 1.2 s
    ::kill((*first)->pid(), SIGTERM);
    (void)(*first)->Wait(base::Context::Background());
  }
  double core_rss = 0, core_pss = 0, web_rss = 0, web_pss = 0;
  std::vector<double> shown_ms;
  std::string table;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto child = start(false);
    if (!child) return state.SkipWithError(child.error().What().c_str());
    if (!WaitForLog(**child, "окно \"main\" показано")) {
      return state.SkipWithError("no main window: the welcome was not passed");
    }
    const std::chrono::duration<double> shown = Clock::now() - t0;
    state.SetIterationTime(shown.count());
    shown_ms.push_back(shown.count() * 1000);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int pid = (*child)->pid();
    core_rss = RssKib(pid);
    core_pss = PssKib(pid);
    web_rss = web_pss = 0;
    table =
        fmt::format("  core {:>6.1f} MB RSS {:>6.1f} MB PSS\n", core_rss / 1024, core_pss / 1024);
    for (int p : Descendants(pid)) {
      const double rss = RssKib(p), pss = PssKib(p);
      web_rss += rss;
      web_pss += pss;
      table += fmt::format("  {:<16} {:>6.1f} MB RSS {:>6.1f} MB PSS\n", ProcessName(p), rss / 1024,
                           pss / 1024);
    }
    ::kill(pid, SIGTERM);
    (void)(*child)->Wait(base::Context::Background());
  }
  std::fprintf(stderr, "idle processes of the program (last run):\n%s", table.c_str());
  // The floor: WebKitGTK alone, one empty window of the same size drawn the
  // same way, measured after the same idle wait. The program cannot go below
  // it while it shows its page in a WebKitGTK view. Beside it, the same
  // window showing a minimal page (a few lines of text and a short script):
  // what any page at all adds.
  auto floor_pss = [&](bool minimal, const char* title) -> std::optional<double> {
    base::ProcessOptions o;
    o.argv = {QUOREL_WEBKIT_FLOOR};
    if (minimal) o.argv.push_back("--minimal");
    o.env = ProgramEnv(home.path(), ":" + *number);
    o.dir = home.path();
    // The window gets a session bus as the program's windows do (else its
    // libraries would start one that outlives it); the bus is counted too,
    // and ends with the measurement.
    auto bus = desktop::OwnSessionBus::Start(*o.env);
    if (!bus) return std::nullopt;
    o.env->push_back("DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address());
    auto floor = base::ChildProcess::Start(o);
    if (!floor) return std::nullopt;
    if (!(*floor)->ReadLine(base::Context::Background(), 64)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int pid = (*floor)->pid();
    double pss = PssKib(pid);
    std::string floor_table = fmt::format("  window {:>6.1f} MB PSS\n", pss / 1024);
    std::vector<int> others = Descendants(pid);
    others.push_back((*bus)->Pid());
    for (int p : Descendants((*bus)->Pid())) others.push_back(p);
    for (int p : others) {
      pss += PssKib(p);
      floor_table += fmt::format("  {:<16} {:>6.1f} MB PSS\n", ProcessName(p), PssKib(p) / 1024);
    }
    std::fprintf(stderr, "idle processes of %s:\n%s", title, floor_table.c_str());
    ::kill(pid, SIGTERM);
    (void)(*floor)->Wait(base::Context::Background());
    return pss;
  };
  const std::optional<double> floor = floor_pss(false, "an empty WebKitGTK window (the floor)");
  const std::optional<double> minimal = floor_pss(true, "the same window showing a minimal page");
  if (!floor || !minimal)
    return state.SkipWithError("the WebKit window without the program did not load");
  const double floor_pss_kib = *floor;
  state.counters["main_shown_p50_ms"] = Percentile(shown_ms, 0.5);
  state.counters["main_shown_min_ms"] = Percentile(shown_ms, 0);
  state.counters["main_shown_max_ms"] = Percentile(shown_ms, 1);
  state.counters["idle_core_rss_mib"] = core_rss / 1024;
  state.counters["idle_core_pss_mib"] = core_pss / 1024;
  state.counters["idle_web_rss_mib"] = web_rss / 1024;
  state.counters["idle_web_pss_mib"] = web_pss / 1024;
  state.counters["idle_all_pss_mib"] = (core_pss + web_pss) / 1024;
  state.counters["floor_all_pss_mib"] = floor_pss_kib / 1024;
  state.counters["over_floor_pss_mib"] = (core_pss + web_pss - floor_pss_kib) / 1024;
  state.counters["minimal_page_over_floor_pss_mib"] = (*minimal - floor_pss_kib) / 1024;
  (*server)->Terminate(std::chrono::seconds(2));
}
BENCHMARK(BM_StartToMainWindowWarm)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace quorel::bench
