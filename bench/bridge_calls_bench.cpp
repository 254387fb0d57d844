// Large calls from the page through the bridge, each beside its in-process
// figure measured in the same run:
// - a 13 MB JSON call that its operation refuses at once: the program's CPU
//   until the operation has run (goal: 60 ms), next to the same bytes sent
//   as a body of bytes. The request comes from curl, a process of its own,
//   so the figure is the server's CPU alone.
// - the preview of a 10 MB DOCX sent as bytes (goal: 1.5x the in-process
//   preview) and as base64 in JSON (goal: 2.5x), the page's own encoding
//   not counted;
// - the same preview after a pause in which the program gave its memory
//   back, next to one right after another: a figure of the machine (how much
//   touching memory given back costs), recorded without a goal.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "bench/median.h"
#include "desktop/bindings/app.h"
#include "desktop/bindings/bindings.h"
#include "desktop/bindings/service_bindings.h"
#include "desktop/bridge/bridge_server.h"
#include "desktop/bridge/heap_return.h"
#include "internal/app/service.h"
#include "internal/base/base64.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

double CpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The process's resident memory now and at its peak, in bytes, as the
// kernel counts it (a huge page counts whole): VmRSS and VmHWM of
// /proc/self/status. Zero for a figure that cannot be read.
struct Resident {
  double now = 0;
  double peak = 0;
};
Resident ReadResident() {
  Resident r;
  std::ifstream status("/proc/self/status");
  std::string line;
  auto kb = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    double n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n * 1024;
  };
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) r.now = kb(std::string_view(line).substr(6));
    if (line.starts_with("VmHWM:")) r.peak = kb(std::string_view(line).substr(6));
  }
  return r;
}

// Starts the peak over from the resident memory now (writing 5 to
// /proc/self/clear_refs), so that the next peak is a call's own.
void ResetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The 10 MB python-docx document (10,000 paragraphs, 100 tables, pictures)
// of the reader's benchmark, written once per run by its generator.
const fs::path& BigDocxPath() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / "quorel-bench-big.docx";
    if (!fs::exists(p)) {
      base::ProcessOptions options;
      options.argv = {
          "/usr/bin/python3",
          std::string(QUOREL_SOURCE_DIR) + "/internal/document/testdata/docx_read/make_big_docx.py",
          p.string()};
      auto run = base::RunProcess(base::Context::Background(), options);
      if (!run || run->exit_code != 0) return fs::path();
    }
    return p;
  }();
  return path;
}

// The program's bindings behind a bridge, wired as the program wires them.
struct Program {
  base::testing::TempDir dir;
  std::unique_ptr<app::Service> service;
  desktop::App app{"full", "ru"};
  desktop::Bindings bindings;
  std::unique_ptr<desktop::BridgeServer> bridge;

  Program() {
    desktop::ConfigureHeap();  // the allocator as the program sets it up
    app::ServiceConfig cfg{.state_dir = dir.path() / ".quorel"};
    service = std::make_unique<app::Service>(std::move(cfg));
    app.SetService(desktop::MakeServiceBindings(*service));
    app.Register(bindings);
    auto server = desktop::BridgeServer::Start(
        {.token = kToken,
         .call =
             [this](const base::Context& ctx, std::string_view op, const json& args,
                    const std::optional<desktop::BridgeServer::Bytes>& bytes) {
               return bindings.Call(ctx, op, args, bytes);
             },
         .port = 0});
    if (server) bridge = std::move(*server);
  }
  ~Program() {
    if (bridge) bridge->Close();
    app.Close();
  }
};

// One call sent by curl with the body of `body_file`; the answer's start.
std::string CurlCall(uint16_t port, const std::string& op, const std::vector<std::string>& headers,
                     const fs::path& body_file) {
  base::ProcessOptions options;
  options.argv = {"/usr/bin/curl",
                  "-s",
                  "--noproxy",
                  "*",
                  "-H",
                  std::string("X-Quorel-Token: ") + kToken,
                  "--data-binary",
                  "@" + body_file.string()};
  for (const std::string& h : headers) options.argv.insert(options.argv.end(), {"-H", h});
  options.argv.push_back(fmt::format("http://127.0.0.1:{}/__quorel/call/{}", port, op));
  options.stdout_cap = 4096;
  auto run = base::RunProcess(base::Context::Background(), options);
  return run ? run->out : std::string();
}

// One call from an in-process client that takes the answer as a page does,
// into buffers of its own (nothing grown and moved here): the first bytes of
// what follows the answer's JSON head (all of the answer when it has none)
// and the answer's size.
struct Answer {
  std::string head;
  size_t size = 0;
  size_t skip = 0;  // the JSON head's length, from X-Quorel-Head
};
size_t TakeHeader(char* data, size_t size, size_t n, void* out) {
  constexpr std::string_view kName = "X-Quorel-Head: ";
  const std::string_view line(data, size * n);
  if (line.starts_with(kName)) {
    static_cast<Answer*>(out)->skip = std::stoul(std::string(line.substr(kName.size())));
  }
  return size * n;
}
size_t TakeAnswer(char* data, size_t size, size_t n, void* out) {
  auto* a = static_cast<Answer*>(out);
  std::string_view piece(data, size * n);
  if (a->size < a->skip) piece.remove_prefix(std::min(piece.size(), a->skip - a->size));
  if (a->head.size() < 64) a->head.append(piece.substr(0, 64 - a->head.size()));
  a->size += size * n;
  return size * n;
}
Answer Call(uint16_t port, const std::string& op, const std::vector<std::string>& headers,
            const std::string& body) {
  Answer answer;
  CURL* curl = curl_easy_init();
  const std::string url = fmt::format("http://127.0.0.1:{}/__quorel/call/{}", port, op);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, TakeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, TakeAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_perform(curl);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

// The program's CPU for one 13 MB call: base64 text in JSON that the
// preview refuses before reading it, next to the same bytes as a body of
// bytes that the editor's open refuses as no DOCX (arg 1).
void BM_LargeCallReachesItsOperation(benchmark::State& state) {
  const bool as_bytes = state.range(0) == 1;
  Program program;
  if (!program.bridge) return state.SkipWithError("no bridge");
  std::string data = base::EncodeBase64(std::string(size_t{10} << 20, 'x'));
  data[data.size() / 2] = '*';  // refused at once: "invalid base64 data"
  const fs::path body = program.dir.path() / "body";
  std::vector<std::string> headers;
  std::string want;
  if (as_bytes) {
    WriteAll(body, data);
    headers = {"Content-Type: application/octet-stream", "X-Quorel-Args: %5B%7B%7D%5D"};
    want = R"({"ok":false,"error":"invalid docx)";
  } else {
    WriteAll(body, json::array({{{"data", data}}}).dump());
    headers = {"Content-Type: application/json"};
    want = R"({"ok":false,"error":"invalid base64 data")";
  }
  const std::string op = as_bytes ? "DocxOpen" : "DocxToHTML";
  std::vector<double> cpu;
  for (auto _ : state) {
    const double c0 = CpuMs();
    const std::string answer = CurlCall(program.bridge->Port(), op, headers, body);
    cpu.push_back(CpuMs() - c0);
    if (!answer.starts_with(want))
      return state.SkipWithError(("answer: " + answer.substr(0, 200)).c_str());
  }
  state.counters["body_MB"] = static_cast<double>(fs::file_size(body)) / 1e6;
  state.counters["program_cpu_ms"] = Median(cpu);
}
BENCHMARK(BM_LargeCallReachesItsOperation)
    ->ArgName("bytes")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The preview of the 10 MB DOCX through the bridge (arg 0: the file as the
// body; 1: base64 in JSON), each round beside the same preview called in
// the process; x_in_process is the ratio of the medians.
void BM_DocxPreviewThroughTheBridge(benchmark::State& state) {
  const bool as_bytes = state.range(0) == 0;
  if (BigDocxPath().empty()) return state.SkipWithError("no python-docx to write the document");
  Program program;
  if (!program.bridge) return state.SkipWithError("no bridge");
  const std::string docx = ReadAll(BigDocxPath());
  // As the page calls: a long text in the answer may travel as it is, after its JSON head.
  std::vector<std::string> headers = {std::string("X-Quorel-Token: ") + kToken,
                                      "X-Quorel-Accept: text"};
  std::string body;
  if (as_bytes) {
    headers.push_back("Content-Type: application/octet-stream");
    headers.push_back("X-Quorel-Args: %5B%7B%7D%5D");
    body = docx;
  } else {
    headers.push_back("Content-Type: application/json");
    body = json::array({{{"data", base::EncodeBase64(docx)}}}).dump();
  }
  const std::string op = "DocxToHTML";
  std::vector<double> in_process;
  std::vector<double> bridged;
  size_t html_bytes = 0;
  size_t last_answer = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    base::Result<std::string> html = program.service->DocxToHTML(base::Context::Background(), docx);
    in_process.push_back(MsSince(t0));
    if (!html) return state.SkipWithError(html.error().What().c_str());
    html_bytes = html->size();
    const std::string want = html->substr(0, 64);  // after the JSON head: the HTML itself
    html = {};
    t0 = Clock::now();
    const Answer r = Call(program.bridge->Port(), op, headers, body);
    last_answer = r.size;
    bridged.push_back(MsSince(t0));
    if (r.head != want) return state.SkipWithError(("answer: " + r.head).c_str());
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["html_MB"] = static_cast<double>(html_bytes) / 1e6;
  state.counters["in_process_ms"] = Median(in_process);
  state.counters["bridge_ms"] = Median(bridged);
  state.counters["answer_MB"] = static_cast<double>(last_answer) / 1e6;
  state.counters["x_in_process"] = Median(bridged) / Median(in_process);
}
BENCHMARK(BM_DocxPreviewThroughTheBridge)
    ->ArgName("base64_json")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The preview of the 10 MB DOCX through the bridge as a user makes it: one
// call, then a pause in which the program gives its memory back, then the
// next. Each round: the preview called in the process (the reference), a
// bridged call right after another (in a row), a pause until the program's
// memory is back within 5 MB of where it was idle (at most 5 s) and then
// pause_s seconds more, and the bridged call after it. The long pause is the
// one between two previews a user makes: on a virtual machine whose host
// takes back the memory a guest frees, the memory given back in the pause is
// the host's again by then and costs more to touch than memory never given.
// The calls come from curl, a process of its own, so the CPU figures are the
// program's alone. The call after a pause is reported beside the call in a
// row (x_after_pause, CPU; wall beside it), with the memory each faulted in:
// what touching memory again costs is the machine's, and has no goal here.
// Goal: the memory back within 5 MB of idle during the pause
// (pause_over_idle_MB, idle read right before this run's calls).
void BM_DocxPreviewAfterAPause(benchmark::State& state) {
  if (BigDocxPath().empty()) return state.SkipWithError("no python-docx to write the document");
  // What the runs before this one left free is given back first: the
  // program starts from its own idle size, and measures its growth from it.
  malloc_trim(0);
  Program program;
  if (!program.bridge) return state.SkipWithError("no bridge");
  const std::string docx = ReadAll(BigDocxPath());
  const std::vector<std::string> headers = {"X-Quorel-Accept: text",
                                            "Content-Type: application/octet-stream",
                                            "X-Quorel-Args: %5B%7B%7D%5D"};
  const uint16_t port = program.bridge->Port();
  // Idle: this run's program before its calls, read right before them,
  // once what its start left free is given back too.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  malloc_trim(0);
  const size_t idle = desktop::ResidentBytes();
  const std::string want = [&] {
    base::Result<std::string> html = program.service->DocxToHTML(base::Context::Background(), docx);
    return html ? html->substr(0, 64) : std::string();
  }();
  if (want.empty()) return state.SkipWithError("the document did not preview");
  struct Sample {
    double cpu_ms = 0;
    double wall_ms = 0;
    double faulted_mb = 0;
  };
  // One call; the memory it faulted in is how far the process's resident
  // memory rose above where it stood before the call.
  auto call = [&]() -> std::optional<Sample> {
    ResetPeak();
    const Resident r0 = ReadResident();
    const double c0 = CpuMs();
    const auto t0 = Clock::now();
    const std::string answer = CurlCall(port, "DocxToHTML", headers, BigDocxPath());
    Sample s{CpuMs() - c0, MsSince(t0), (ReadResident().peak - r0.now) / 1e6};
    // The HTML follows the answer's JSON head.
    if (answer.find(want) == std::string::npos) return std::nullopt;
    return s;
  };
  std::vector<double> in_process, row_cpu, row_wall, pause_cpu, pause_wall, over_idle, row_faulted,
      pause_faulted;
  for (auto _ : state) {
    {
      auto t0 = Clock::now();
      base::Result<std::string> html =
          program.service->DocxToHTML(base::Context::Background(), docx);
      in_process.push_back(MsSince(t0));
    }
    if (!call()) return state.SkipWithError("the preview failed");
    const std::optional<Sample> row = call();
    if (!row) return state.SkipWithError("the preview failed");
    const auto until = Clock::now() + std::chrono::seconds(5);
    size_t now = desktop::ResidentBytes();
    while (now > idle + (size_t{5} << 20) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = desktop::ResidentBytes();
    }
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));  // the pause goes on
    over_idle.push_back(
        (static_cast<double>(desktop::ResidentBytes()) - static_cast<double>(idle)) / 1e6);
    const std::optional<Sample> paused = call();
    if (!paused) return state.SkipWithError("the preview failed");
    row_cpu.push_back(row->cpu_ms);
    row_wall.push_back(row->wall_ms);
    pause_cpu.push_back(paused->cpu_ms);
    pause_wall.push_back(paused->wall_ms);
    row_faulted.push_back(row->faulted_mb);
    pause_faulted.push_back(paused->faulted_mb);
  }
  state.counters["idle_MB"] = static_cast<double>(idle) / 1e6;
  state.counters["in_process_ms"] = Median(in_process);
  state.counters["in_a_row_cpu_ms"] = Median(row_cpu);
  state.counters["after_pause_cpu_ms"] = Median(pause_cpu);
  state.counters["in_a_row_ms"] = Median(row_wall);
  state.counters["after_pause_ms"] = Median(pause_wall);
  state.counters["x_after_pause"] = Median(pause_cpu) / Median(row_cpu);
  state.counters["x_after_pause_wall"] = Median(pause_wall) / Median(row_wall);
  state.counters["pause_over_idle_MB"] = Median(over_idle);
  // Memory faulted in by each call.
  state.counters["in_a_row_faulted_MB"] = Median(row_faulted);
  state.counters["after_pause_faulted_MB"] = Median(pause_faulted);
}
BENCHMARK(BM_DocxPreviewAfterAPause)
    ->ArgName("pause_s")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorel::bench
