// PDF extraction and PDF-to-DOCX against scripted stand-ins of the PDF module
// (shell scripts started the way the module is): what it is given, what is
// read from it, and what is left after it crashes, hangs, floods its output
// or leaves a process behind.

#include <signal.h>
#include <sys/types.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/testing/replies.h"
#include "internal/app/http_error.h"
#include "internal/app/pdf.h"
#include "internal/app/pdf_module_run.h"
#include "internal/app/service.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/base64.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/engine/manager.h"
#include "internal/provider/testing/fake_provider.h"
#include "internal/redact/redact.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using testing::ExpectHttp;

using base::Context;
using base::testing::LogCapture;
using base::testing::TempDir;

// Drives PDFExtract, PDFToDocx and PdfVLMEnv with /bin/sh in place of Python and a generated
// module.sh in place of the module. Module writes a script that records its arguments, environment
// and input in rec_ before it runs the test's own body, and the tests read those records back.
// TMPDIR points at tmp_, which must be empty when a test ends, so a forgotten temporary file fails
// it. Process clean-up is checked through /proc: scripts write down a pid, and the helpers look
// for what is still alive. PDFDocxSlots is tested by itself at the end.
constexpr std::string_view kPDF = "%PDF-1.4\n% a stand-in PDF\n%%EOF\n";
// Must not turn up in a log; two tests search the captured log for it.
constexpr std::string_view kKey = "sk-vlm-Secret123456789abcdef";

std::string B64(std::string_view s) { return base::EncodeBase64(s); }

// A process's state letter from /proc; 0 when it is gone.
char ProcState(pid_t pid, pid_t* pgrp = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The command name stands in parentheses and may itself hold blanks or ')', so the fields are
  // read after the last one: "42 (a) b) S 1 40" gives state S, parent 1 and group 40.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  char state = 0;
  int ppid = 0, group = 0;
  if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &group) != 3) return 0;
  if (pgrp != nullptr) *pgrp = group;
  return state;
}

// A zombie has ended and only waits to be collected by its parent, so it counts as not running, as
// does a process that is gone.
bool Running(pid_t pid) {
  const char s = ProcState(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Live members of a process group.
int GroupMembers(pid_t pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only entries named by a number are processes; /proc also holds files such as meminfo.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pid_t group = 0;
    // A process may end between the listing and this read; its state is then 0 and it is not
    // counted.
    const char s = ProcState(std::stoi(name), &group);
    if (s != 0 && s != 'Z' && s != 'X' && group == pgid) ++n;
  }
  return n;
}

// Gives 0 when the file is missing or holds no number.
pid_t ReadPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Waits (on the condition, not a fixed time) for a file the module writes.
bool WaitForFile(const std::filesystem::path& file) {
  // 3000 turns of 10 ms: it gives up after about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    // The size must be above 0 because the shell creates the file before it writes to it. On
    // failure file_size returns its largest value, which is also above 0, so `ec` has to be
    // checked too.
    if (std::filesystem::file_size(file, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Counts direct entries only; a subfolder counts as one.
size_t Entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Gives each test its own folders, store and script path. env_ is declared first and so is
// destroyed last, after the service and the folders its variables name.
class PDFServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the host would reach the script, and the first two would also switch off the
    // stored settings in PdfVLMEnv.
    env_.Unset("PDF_VLM_API").Unset("PDF_VLM_KEY").Unset("PDF_VLM_MODEL");
    // The stand-ins are shell scripts, started like the module by "python".
    env_.Set("QUOREL_PDF_PYTHON", "/bin/sh");
    // Only the path is fixed here. Module writes the file later and may rewrite it between runs,
    // with no need for a new service.
    env_.Set("QUOREL_PDF_MODULE", (rec_ / "module.sh").string());
    // Sends the service's temporary files to tmp_, where TearDown can count them.
    env_.Set("TMPDIR", tmp_.path().string());
    auto store = session::NewStore(ctx_, user_ / "quorel.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    store_->SetSecretBox(&box_);
  }
  void TearDown() override {
    if (service_) EXPECT_TRUE(service_->Close().has_value());
    (void)store_->Close();
    // Checked after each test, so the ones that expect an error also prove that their input file
    // was removed.
    EXPECT_EQ(Entries(tmp_.path()), 0u) << "temporary files left behind";
  }
  // `doc` is the model behind the proofreading step. Without `with_engines` the engine named in
  // the request reaches the module; with it the stored mode decides.
  void Make(bool with_engines, std::shared_ptr<provider::Provider> doc = nullptr) {
    ServiceConfig cfg{.sessions = store_.get(),
                      .doc_provider = std::move(doc),
                      .state_dir = ws_ / ".quorel",
                      .clock = &clock_};
    if (with_engines) cfg.engines = std::make_unique<engine::Manager>(ws_ / ".quorel/engines.json");
    service_ = std::make_unique<Service>(std::move(cfg));
    service_->RegisterVisionEngines();
    service_->RegisterPDFEngines();
  }
  // The stand-in module: records its arguments, environment and input, then
  // runs `body`.
  void Module(std::string_view body) {
    // `body` goes in as an argument, not as part of the format string, so JSON braces in it need
    // no doubling. "$2" is the path after --input; it is copied while the module runs, as the
    // service removes the file afterwards.
    rec_.Write("module.sh", fmt::format(R"(R='{}'
printf '%s\n' "$@" > "$R/argv"
env > "$R/env"
cp "$2" "$R/input.pdf"
{}
)",
                                        rec_.path().string(), body));
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store_->SetConfig(ctx_, key, value).has_value());
  }
  // The script prints one argument per line, and "$@" leaves out the script's own name, so index 0
  // is "--input".
  std::vector<std::string> Argv() const {
    std::vector<std::string> out;
    std::ifstream in(rec_ / "argv");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testing::ScopedEnv env_;
  const Context ctx_ = Context::Background();
  TempDir ws_;
  TempDir user_;
  // Holds the script and its records, apart from tmp_, so that they are not counted as leftovers.
  TempDir rec_;
  TempDir tmp_;
  base::testing::FakeClock clock_;
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  std::unique_ptr<session::SqliteSessionStore> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(PDFServiceTest, InputIsCheckedBeforeAnythingStarts) {
  Module("echo '{}'");
  Make(false);
  const std::string not_pdf = "not a pdf file (PDF-сигнатура %PDF- не найдена)";
  struct Case {
    std::string data;
    int code;
    std::string text;
  };
  // The last two rows are good base64 that decodes to something other than a PDF: "%PDF" without
  // its dash is not yet a signature.
  const Case kCases[] = {
      {std::string(kMaxPDFBase64 + 1, 'A'), 413, "pdf too large"},
      {"data:application/pdf;base64," + std::string(kMaxPDFBase64 + 1, 'A'), 413, "pdf too large"},
      // At the limit: past the length check, then not base64 (not a multiple of 4).
      {std::string(kMaxPDFBase64, 'A'), 400, "invalid pdf data"},
      {"JVBERi0*", 400, "invalid pdf data"},
      {"", 400, "empty pdf"},
      {B64("%PDF"), 400, not_pdf},
      {B64("PK\x03\x04 a zip, not a pdf"), 400, not_pdf},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ExpectHttp(service_->PDFExtract(ctx_, c.data, ""), c.code, c.text);
    // The same rows go through the conversion, which must refuse them with the same code and text.
    ExpectHttp(service_->PDFToDocx(ctx_, {.pdf = c.data}), c.code, c.text);
  }
  // The script's first act is to write argv, so its absence shows that no row got as far as
  // starting the module.
  EXPECT_FALSE(std::filesystem::exists(rec_ / "argv"));
}

TEST_F(PDFServiceTest, ArgumentsEnvironmentAndAnswer) {
  // The answer brings an `engine` of its own to show that the service does not pass it on: the
  // checks below expect "pypdf", taken from `method`.
  Module(R"(echo '{"text":"привет","tables":[{"headers":["a"],"rows":[["1"]]}],"method":"pypdf",)"
         R"("model":"m","pages":2,"ms":7,"warn":"w","engine":{"id":"forged"}}')");
  Set("openai_api_key", std::string(kKey));
  // Both trailing slashes must be gone from the address the module receives.
  Set("openai_base_url", "http://127.0.0.1:9/v1//");
  Make(true);
  LogCapture log;
  // A data URL with line breaks inside the base64 text; the stored mode
  // (unset: auto) decides the engine, not the request.
  std::string b64 = B64(kPDF);
  b64.insert(8, "\r\n");
  base::Result<PDFExtractResponse> r =
      service_->PDFExtract(ctx_, "data:application/pdf;base64," + b64, "rapidocr");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->text, "привет");
  ASSERT_EQ(r->tables.size(), 1u);
  EXPECT_EQ(r->tables[0].rows, (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(r->pages, 2);
  EXPECT_EQ(r->ms, 7);
  EXPECT_EQ(r->engine.id, "pypdf");
  EXPECT_EQ(r->engine.kind, "local");
  EXPECT_FALSE(r->ir.has_value());
  const nlohmann::json j = *r;
  EXPECT_EQ(j["engine"]["id"], "pypdf");
  EXPECT_EQ(j["warn"], "w");
  // An empty error and a missing layout are left out of the JSON altogether.
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("ir"));

  const std::vector<std::string> argv = Argv();
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "--input");
  const std::filesystem::path input(argv[1]);
  EXPECT_EQ(input.parent_path(), tmp_.path());
  EXPECT_TRUE(input.filename().string().starts_with("quorel_pdf_"));
  EXPECT_EQ(input.extension(), ".pdf");
  // The path was recorded during the run; by now the file must be gone, and the copy in rec_ shows
  // what it held.
  EXPECT_FALSE(std::filesystem::exists(input));
  EXPECT_EQ(argv[2], "--engine");
  EXPECT_EQ(argv[3], "auto");
  EXPECT_EQ(rec_.Read("input.pdf"), kPDF);
  const std::string env = rec_.Read("env");
  EXPECT_NE(env.find("PDF_VLM_API=http://127.0.0.1:9/v1/chat/completions\n"), std::string::npos);
  EXPECT_NE(env.find(fmt::format("PDF_VLM_KEY={}\n", kKey)), std::string::npos);
  // No model was stored, so the default one is sent.
  EXPECT_NE(env.find("PDF_VLM_MODEL=gpt-4o-mini\n"), std::string::npos);
  // The key reached the module's environment but not the log.
  EXPECT_FALSE(log.Contains(kKey));
}

// A PDF cut in half gives no text: the refusal says why; a whole one with
// no text (a scan, say) still answers an empty text, and a cut one whose
// start could be read gives what was read.
TEST_F(PDFServiceTest, ACutPDFThatGaveNoTextIsSaidToBeCut) {
  const std::string whole = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
  // The end marker is the last thing in `whole`, so the first half is sure to lack it.
  const std::string cut = whole.substr(0, whole.size() / 2);
  struct Case {
    std::string name;
    std::string pdf;
    std::string answer;
    bool refused;
  };
  // A refusal needs both a missing end and an answer with no text and no tables; blanks count as
  // no text. The last row puts 600 line breaks after the marker, which must still be found that
  // far from the end of the file.
  const Case cases[] = {
      {"cut, nothing read", cut, R"({"text":"","pages":0})", true},
      {"cut, blanks read", cut, R"({"text":"   ","pages":1})", true},
      {"cut, start read", cut, R"({"text":"начало","pages":1})", false},
      {"whole, nothing read", whole, R"({"text":"","pages":1})", false},
      {"whole, end then blanks", whole + std::string(600, '\n'), R"({"text":"","pages":1})",
       false},
  };
  Make(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Module("echo '" + c.answer + "'");
    base::Result<PDFExtractResponse> r = service_->PDFExtract(ctx_, B64(c.pdf), "");
    if (c.refused) {
      ExpectHttp(r, 422, std::string(kPDFCutRefusal));
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().What();
    }
  }
}

TEST_F(PDFServiceTest, WithoutEngineManagerTheRequestNamesTheEngine) {
  // Blanks around the JSON are accepted, unlike the stray text in the "trailing" row further down.
  Module(R"(echo '  {"text":"","method":"vlm"}  ')");
  Make(false);
  base::Result<PDFExtractResponse> r = service_->PDFExtract(ctx_, B64(kPDF), "vlm");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // The temporary name changes from run to run, so Argv()[1] is compared with itself; what counts
  // is the number of arguments and the other three.
  EXPECT_EQ(Argv(), (std::vector<std::string>{"--input", Argv()[1], "--engine", "vlm"}));
  EXPECT_EQ(r->engine, (engine::Info{"vlm", "vlm", "", false}));
  ASSERT_TRUE(service_->PDFExtract(ctx_, B64(kPDF), "").has_value());
  // An empty engine drops --engine altogether instead of passing an empty value.
  EXPECT_EQ(Argv().size(), 2u);
}

TEST_F(PDFServiceTest, VisionServiceEntriesFromTheSettings) {
  Make(false);
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> want;
  };
  // The rows build on one another, as settings stay in the store: the third names only an address
  // and a model, yet expects the key k1 from the second. Moving or removing a row changes what the
  // later ones should give.
  const Case kCases[] = {
      {{}, {}},
      {{{"vision_mode", "own"}, {"vision_api_key", "k1"}},
       {"PDF_VLM_API=https://immers.cloud/v1/endpoints/generate/chat/completions",
        "PDF_VLM_KEY=k1", "PDF_VLM_MODEL=unlimited-ocr"}},
      {{{"vision_base_url", "http://h/v1/"}, {"vision_model", "m1"}},
       {"PDF_VLM_API=http://h/v1/chat/completions", "PDF_VLM_KEY=k1", "PDF_VLM_MODEL=m1"}},
      // Own mode without its key falls back to the OpenAI settings.
      {{{"vision_api_key", ""}, {"openai_api_key", "k2"}},
       {"PDF_VLM_API=https://api.openai.com/v1/chat/completions", "PDF_VLM_KEY=k2",
        "PDF_VLM_MODEL=gpt-4o-mini"}},
      {{{"openai_base_url", "http://o//"}, {"openai_model", "m2"}},
       {"PDF_VLM_API=http://o/chat/completions", "PDF_VLM_KEY=k2", "PDF_VLM_MODEL=m2"}},
  };
  for (const Case& c : kCases) {
    for (const auto& [k, v] : c.settings) Set(k, v);
    // The settings are read at each call, so one service sees every change.
    EXPECT_EQ(service_->PdfVLMEnv(ctx_), c.want);
  }
  // The process's own PDF_VLM_KEY: nothing from the settings, not even the model.
  env_.Set("PDF_VLM_KEY", "from-env");
  EXPECT_EQ(service_->PdfVLMEnv(ctx_), std::vector<std::string>{});
}

TEST_F(PDFServiceTest, ModuleAndPythonMissing) {
  Make(false);
  LogCapture log;
  env_.Set("QUOREL_PDF_MODULE", (rec_ / "absent/pdf_module.py").string());
  base::Result<PDFExtractResponse> r = service_->PDFExtract(ctx_, B64(kPDF), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(HttpCode(r.error()), 503);
  EXPECT_TRUE(r.error().What().starts_with("pdf module not installed (searched: " +
                                           (rec_ / "absent/pdf_module.py").string()))
      << r.error().What();
  EXPECT_TRUE(log.Contains("[pdf] module not found: pdf module not installed"));
  // The conversion makes the same check, before it takes a slot.
  EXPECT_EQ(HttpCode(service_->PDFToDocx(ctx_, {.pdf = B64(kPDF)}).error()), 503);

  Module("echo '{}'");
  // The module can be found again, so the failures below come from the missing interpreter alone.
  env_.Set("QUOREL_PDF_MODULE", (rec_ / "module.sh").string());
  env_.Unset("QUOREL_PDF_PYTHON");
  // This folder is never created, so a search of PATH finds nothing.
  env_.Set("PATH", (rec_ / "empty").string());
  // The temporary file already exists when this error is returned; TearDown checks that it was
  // removed.
  ExpectHttp(service_->PDFExtract(ctx_, B64(kPDF), ""), 503,
             "python not found (pdf module needs it)");
  ExpectHttp(service_->PDFToDocx(ctx_, {.pdf = B64(kPDF)}), 503,
             "python not found (pdf module needs it)");
  EXPECT_TRUE(log.Contains("[pdf] python not found in PATH"));
  EXPECT_TRUE(log.Contains("[pdf-docx] python not found in PATH"));
}

TEST_F(PDFServiceTest, BadModulesGiveClearErrorsAndLeaveNothing) {
  env_.Set("PDF_VLM_KEY", std::string(kKey));  // the module's environment holds the key
  // Has to follow the Set above, so that the redactor can learn the new key; the crash row expects
  // it masked as ***.
  redact::RefreshEnvironmentSecrets();
  struct Case {
    std::string name;
    std::string body;
    int code;
    std::string text;
    std::string docx_text;
  };
  const std::string failed = "pdf module failed";
  const std::string failed_docx = "pdf module failed (смотри логи; Surya требует llama-server)";
  // Each script writes its pid before it misbehaves, for the group check below. `code` and `text`
  // are for the extraction; the conversion must answer 422 in each row. "exit" prints good JSON,
  // but its status 3 still makes the run a failure. "flood" offers 1 GiB of output, which must end
  // as a failed run. "no ir" separates the two calls: the extraction succeeds with plain text,
  // while the conversion has no layout to render.
  const Case kCases[] = {
      {"crash", "echo $$ > \"$R/pid\"; echo \"token $PDF_VLM_KEY\" >&2; kill -SEGV $$", 422,
       failed, failed_docx},
      {"exit", "echo $$ > \"$R/pid\"; echo '{\"text\":\"x\"}'; exit 3", 422, failed, failed_docx},
      {"flood", "echo $$ > \"$R/pid\"; head -c 1073741824 /dev/zero", 422, failed, failed_docx},
      {"not json", "echo $$ > \"$R/pid\"; echo 'Traceback: nothing'", 422,
       "pdf module bad output", "pdf module bad output"},
      {"trailing", "echo $$ > \"$R/pid\"; echo '{\"text\":\"a\"} x'", 422,
       "pdf module bad output", "pdf module bad output"},
      {"not object", "echo $$ > \"$R/pid\"; echo '[1]'", 422, "pdf module bad output",
       "pdf module bad output"},
      {"wrong type", "echo $$ > \"$R/pid\"; echo '{\"pages\":\"2\"}'", 422, "pdf module bad output",
       "pdf module bad output"},
      {"error", "echo $$ > \"$R/pid\"; echo '{\"error\":\"broken\"}'", 422,
       "Модуль PDF не смог обработать файл (broken)",
       "Модуль PDF не смог обработать файл (broken)"},
      {"encrypted", "echo $$ > \"$R/pid\"; echo '{\"error\":\"pdf is encrypted\"}'", 422,
       "PDF защищён паролем: без пароля его текст не прочитать (pdf is encrypted)",
       "PDF защищён паролем: без пароля его текст не прочитать (pdf is encrypted)"},
      {"no ir", "echo $$ > \"$R/pid\"; echo '{\"text\":\"a\",\"method\":\"pypdf\"}'", 200, "",
       "нет структуры документа — движок не дал IR"},
  };
  Make(false);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Module(c.body);
    // A new capture for each row, so a leaked key is pinned to the row that leaked it.
    LogCapture log;
    base::Result<PDFExtractResponse> r = service_->PDFExtract(ctx_, B64(kPDF), "");
    if (c.code == 200) {
      EXPECT_TRUE(r.has_value());
    } else {
      ExpectHttp(r, c.code, c.text);
    }
    ExpectHttp(service_->PDFToDocx(ctx_, {.pdf = B64(kPDF)}), 422, c.docx_text);
    // The conversion ran last and overwrote the pid file, so it is its process group that is
    // looked at here; the folder check below covers both runs.
    EXPECT_EQ(GroupMembers(ReadPid(rec_ / "pid")), 0);
    EXPECT_EQ(Entries(tmp_.path()), 0u);
    EXPECT_FALSE(log.Contains(kKey));
    if (c.name == "crash") {
      // Signal 11 is the script's own kill -SEGV. The script printed the key to its error output,
      // and the log shows that line with the key masked.
      EXPECT_TRUE(log.Contains("[pdf] module run failed: killed by signal 11; stderr=token ***"))
          << log.Text();
    }
  }
}

TEST_F(PDFServiceTest, ProcessLeftBehindIsEnded) {
  // The sleeper's streams are redirected, so it does not keep the module's output open: the script
  // ends normally and its answer can be read. The sleeper must be ended all the same, although the
  // run succeeded.
  Module(R"(sleep 1000 </dev/null >/dev/null 2>&1 &
echo $! > "$R/pid"
echo '{"text":"ok","method":"pypdf"}')");
  Make(false);
  base::Result<PDFExtractResponse> r = service_->PDFExtract(ctx_, B64(kPDF), "");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->text, "ok");
  const pid_t sleeper = ReadPid(rec_ / "pid");
  // A missing pid file reads as 0, which Running would call ended; without this check the test
  // could pass for the wrong reason.
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(Running(sleeper));
}

TEST_F(PDFServiceTest, DeadlineAndCancelEndTheWholeGroup) {
  // `wait` keeps the shell alive beside its child, so ending the run means ending two processes.
  Module(R"(sleep 1000 &
echo $$ > "$R/pid"
wait)");
  Make(false);
  {
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(500));
    base::ScopedCancel release(std::move(cancel));
    // Running out of time is reported as an ordinary failure of the module; only the cancellation
    // below gives 503.
    ExpectHttp(service_->PDFExtract(ctx, B64(kPDF), ""), 422, "pdf module failed");
    EXPECT_EQ(GroupMembers(ReadPid(rec_ / "pid")), 0);
    EXPECT_EQ(Entries(tmp_.path()), 0u);
  }
  // Otherwise the canceller would find the first run's pid and cancel before the second module had
  // started.
  std::filesystem::remove(rec_ / "pid");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the pid file makes the cancel land on a running module.
    if (WaitForFile(rec_ / "pid")) cancel();
  });
  LogCapture log;
  ExpectHttp(service_->PDFExtract(ctx, B64(kPDF), ""), 503, "прервано: программа закрывается");
  canceller.join();
  EXPECT_TRUE(log.Contains("[pdf] module run failed: cancelled"));
  EXPECT_EQ(GroupMembers(ReadPid(rec_ / "pid")), 0);
  EXPECT_EQ(Entries(tmp_.path()), 0u);
}

// A conversion ends with its call (the program quitting cancels the page's
// calls) and with the service, its module's whole group with it.
TEST_F(PDFServiceTest, ConversionEndsWithItsCallOrTheService) {
  // The pid is written under another name and then moved into place, so the test never sees the
  // file half written.
  Module(R"(sleep 1000 &
echo $$ > "$R/pid.new"
mv "$R/pid.new" "$R/pid"
wait)");
  Make(false);
  // The cancelled call goes first, because closing the service ends it for the rest of the test.
  for (const bool by_call : {true, false}) {
    SCOPED_TRACE(by_call ? "call cancelled" : "service closed");
    std::filesystem::remove(rec_ / "pid");
    auto [ctx, cancel] = base::WithCancel(ctx_);
    // Starts as an error with another text, so a conversion that never stored its result would
    // fail the check below.
    base::Result<PDFToDocxResult> r = std::unexpected(base::Error("not run"));
    std::thread conversion([&, ctx = ctx] { r = service_->PDFToDocx(ctx, {.pdf = B64(kPDF)}); });
    ASSERT_TRUE(WaitForFile(rec_ / "pid"));
    const pid_t pgid = ReadPid(rec_ / "pid");
    // Proves that the group was alive, so the zero after the join means it was ended.
    EXPECT_GT(GroupMembers(pgid), 0);
    if (by_call) {
      cancel();
    } else {
      ASSERT_TRUE(service_->Close().has_value());
    }
    conversion.join();
    // `r` is written by the other thread and may be read only after the join.
    ExpectHttp(r, 503, "прервано: программа закрывается");
    EXPECT_EQ(GroupMembers(pgid), 0);
    EXPECT_EQ(Entries(tmp_.path()), 0u);
  }
  // Already closed by the second round; without the reset TearDown would close it again.
  service_.reset();
}

TEST_F(PDFServiceTest, ConversionSavesNumberedExportsAndPolishes) {
  // A heading and one line of text whose last word has a Latin "f" among Cyrillic letters, for the
  // replacement to find.
  const nlohmann::json ir = {
      {"pages",
       {{{"index", 0},
         {"width", 595},
         {"height", 842},
         {"blocks",
          {{{"label", "SectionHeader"}, {"lines", {{{"segs", {{{"text", "Глава"}}}}}}}},
           {{"label", "Text"}, {"lines", {{{"segs", {{{"text", "Дагавор пастаfки"}}}}}}}}}}}}}};
  Module("echo '" +
         nlohmann::json{{"text", "x"}, {"method", "surya"}, {"pages", 1}, {"ir", ir}}.dump() + "'");
  auto fake = std::make_shared<provider::testing::FakeProvider>();
  // Only one reply is scripted: the first conversion uses it up, so the second one's proofreading
  // fails.
  fake->PushChat(provider::ChatResponse{.message = {.role = "assistant",
                                                    .content = "[[1]] Договор поставки"}});
  Make(false, fake);
  LogCapture log;
  base::Result<PDFToDocxResult> first =
      service_->PDFToDocx(ctx_, {.pdf = B64(kPDF), .title = "Отчёт: итог", .find = "f",
                                 .replace = "ф", .engine = "auto", .polish = true});
  ASSERT_TRUE(first.has_value()) << first.error().What();
  // "auto" in the request reaches the module as surya.
  EXPECT_EQ(Argv()[3], "surya");
  // The colon is dropped from the title, while the letters and the space stay. Only the ending is
  // compared, as the name begins with the time stamp.
  EXPECT_TRUE(first->name.ends_with("-Отчёт итог.docx")) << first->name;
  EXPECT_EQ(first->url, "/api/export-file/" + first->name);
  EXPECT_EQ(std::filesystem::path(first->path), ws_ / ".quorel/exports" / first->name);
  EXPECT_EQ(first->size, static_cast<int64_t>(std::filesystem::file_size(first->path)));
  EXPECT_EQ(first->method, "surya");
  EXPECT_EQ(first->engine.id, "surya");
  ASSERT_EQ(fake->Requests().size(), 1u);
  const provider::ChatRequest req = fake->Requests()[0];
  EXPECT_EQ(req.max_tokens, 16384);
  EXPECT_TRUE(req.system.empty());
  // The replacement ran before the proofreading; the heading was not sent.
  EXPECT_NE(req.messages[0].content.find("[[0]] Дагавор пастафки\n"), std::string::npos);
  EXPECT_EQ(req.messages[0].content.find("Глава"), std::string::npos);
  EXPECT_TRUE(log.Contains(fmt::format("[pdf-docx] {} (", first->name)));

  // Same second, same title: a second file, and a failed proofreading is
  // only logged.
  base::Result<PDFToDocxResult> second =
      service_->PDFToDocx(ctx_, {.pdf = B64(kPDF), .title = "Отчёт: итог", .engine = "pypdf",
                                 .polish = true});
  ASSERT_TRUE(second.has_value()) << second.error().What();
  // An engine named outright is passed on as it is.
  EXPECT_EQ(Argv()[3], "pypdf");
  EXPECT_NE(second->name, first->name);
  // The number goes between the stem and the extension, and the first file stays in place.
  EXPECT_TRUE(second->name.ends_with("-Отчёт итог-2.docx")) << second->name;
  EXPECT_TRUE(std::filesystem::exists(first->path));
  EXPECT_TRUE(log.Contains("[pdf-docx] polish skipped: fake: nothing scripted"));

  base::Result<PDFToDocxResult> untitled = service_->PDFToDocx(ctx_, {.pdf = B64(kPDF)});
  ASSERT_TRUE(untitled.has_value());
  EXPECT_TRUE(untitled->name.ends_with("-export.docx")) << untitled->name;
}

TEST(PDFDocxSlotsTest, TwoAtATime) {
  PDFDocxSlots slots;
  // Kept in an optional so that its slot can be given back at a chosen moment; `b` holds the other
  // slot to the end of the test.
  std::optional<base::Result<PDFDocxSlots::Hold>> a(slots.Acquire(Context::Background()));
  auto b = slots.Acquire(Context::Background());
  ASSERT_TRUE(a->has_value() && b.has_value());
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    base::ScopedCancel release(std::move(cancel));
    // Both slots are taken, so the wait can only end with the 50 ms deadline.
    auto c = slots.Acquire(ctx);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(HttpCode(c.error()), 503);
  }
  std::optional<base::Result<PDFDocxSlots::Hold>> waiting;
  // This wait has no deadline. Whether the thread asks before or after the reset below, it gets
  // the slot, so the test does not depend on timing.
  std::thread third([&] { waiting.emplace(slots.Acquire(Context::Background())); });
  a.reset();  // a turn comes free
  // If the release woke nobody, the test would hang here. The join also has to come before
  // `waiting` is read.
  third.join();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(waiting->has_value());
}

}  // namespace
}  // namespace quorel::app
