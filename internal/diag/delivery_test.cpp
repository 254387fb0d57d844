// Delivery to a real collector: a Python HTTPS server on 127.0.0.1 with a
// test CA (testdata/collector.py).
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/diag/admin.h"
#include "internal/diag/artifact.h"
#include "internal/diag/client_id.h"
#include "internal/diag/outbox.h"
#include "internal/diag/post.h"
#include "internal/diag/sender.h"
#include "internal/diag/settings.h"

namespace quorel::diag {
namespace {

using base::testing::ScopedEnvVar;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Planted in artifact meta, a registry symptom, a settings file and a URL's user part and query.
// The checks search only for the fragment "PLANTED", so output that cuts or masks just the ends of
// the value still fails the test.
constexpr std::string_view kSecret = "sk-proj-PLANTEDsecretVALUE0123456789abcdefXYZ";

// The collector process as the tests see it. Control runs through files in dir_, whose path is the
// script's only argument: the CA file and the request log are read from there, and the scripted
// statuses are written there.
class Collector {
 public:
  Collector() {
    auto child = base::ChildProcess::Start(
        {.argv = {"python3", std::string(QUOREL_DIAG_TESTDATA) + "/collector.py",
                  dir_.path().string()}});
    EXPECT_TRUE(child) << child.error().What();
    child_ = std::move(*child);
    // The first output line is a JSON object with both ports. Waiting for it here means that no
    // test can build an address before the server has told its ports; when no line comes, the
    // child's error output explains why.
    auto line = child_->ReadLine(base::Context::Background(), 4096);
    EXPECT_TRUE(line) << child_->StderrTail();
    const nlohmann::json ports = nlohmann::json::parse(*line);
    trusted_ = ports["trusted"];
    untrusted_ = ports["untrusted"];
  }
  ~Collector() { child_->Terminate(std::chrono::seconds(2)); }
  std::string URL(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", trusted_, path);
  }
  // The same machine under a port whose certificate does not pass verification against CA(), so a
  // post here fails in the TLS handshake and never gets an HTTP status.
  std::string Untrusted() const { return fmt::format("https://127.0.0.1:{}/", untrusted_); }
  std::string CA() const { return (dir_ / "ca.pem").string(); }
  // Reads the whole log anew on each call, one JSON object per line. The log is shared by the
  // whole suite, so a caller has to filter by path and must not assume that it starts empty.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // Sets the answers of the "/seq" path, one status per line, used up in order by successive
  // posts.
  void Script(std::string_view statuses) const { dir_.Write("seq", statuses); }

 private:
  // Declared before child_ and so destroyed after it: the process that uses this folder has been
  // terminated by then.
  TempDir dir_;
  std::unique_ptr<base::ChildProcess> child_;
  int trusted_ = 0, untrusted_ = 0;
};

// One collector serves the whole suite, while dir_ and the environment variable are fresh for each
// test. Artifacts and marks therefore never carry over between tests, but the collector's request
// log does.
class DeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { collector_ = new Collector(); }
  static void TearDownTestSuite() {
    delete collector_;
    collector_ = nullptr;
  }
  // The collector's certificate comes from a test CA, so without this variable even the posts that
  // should succeed would fail verification. The optional delays the setting until the collector
  // exists and restores the variable when the fixture goes.
  void SetUp() override { ca_.emplace("SSL_CERT_FILE", collector_->CA()); }

  // An artifact file with the given code, aged by `age`.
  fs::path Artifact(std::string name, std::string code, base::Duration age = {},
                    std::string message = "boom") {
    // Each artifact carries the planted key in its meta, so every body posted from one of them
    // also tests that the key is removed.
    ErrorArtifact a{
        .type = "t",
        .code = std::move(code),
        .message = std::move(message),
        .meta = {{"token", std::string(kSecret)}},
        .timestamp = base::SystemClock::Get().Now() - age,
        .snapshot = {.version = "9.9", .session_id = "s1", .timings = {{"elapsedMs", 12.5}}},
        .source = "diag-auto"};
    const fs::path p = dir_.Write("errors/" + name, MarshalArtifact(a, "  "));
    // The file's modification time is moved back by the same age as the timestamp inside, so the
    // artifact is equally old whichever of the two is looked at. The file clock has its own
    // duration type, hence the cast.
    const auto mod = std::chrono::file_clock::now() -
                     std::chrono::duration_cast<std::chrono::file_clock::duration>(age);
    fs::last_write_time(p, mod);
    return p;
  }
  std::unique_ptr<Sender> StartSender(std::string url, Outbox& box,
                                      std::vector<findings::RegistryEntry> entries = {}) {
    // The hour between sweeps leaves only the pass at the start and those asked for with Wake(),
    // which lets tests count passes exactly. The short retry delay keeps failing posts quick. The
    // sender keeps a plain pointer to the box, so the box must outlive it; tests declare the box
    // first.
    return Sender::Start({.config = {.url = std::move(url), .token = "tok-123"},
                          .client_id = "0123456789abcdef0123456789abcdef",
                          .outbox = &box,
                          .entries = [entries] { return entries; },
                          .sweep_every = std::chrono::hours(1),
                          .retry_delay = std::chrono::milliseconds(10)});
  }

  static Collector* collector_;
  std::optional<ScopedEnvVar> ca_;
  TempDir dir_;
};
Collector* DeliveryTest::collector_ = nullptr;

TEST_F(DeliveryTest, ProbeKindsFollowTheCollectorsAnswer) {
  struct Case {
    std::string path;
    bool ok;
    std::string kind;
    int status;
  };
  // A status of 0 means that the field is not compared. The kinds are not simply one per hundred:
  // 400 is a rejection, 401 and 403 both point at the key, and 429 still counts as ok, with its
  // status reported, because the collector answered and only asks for fewer posts.
  const Case cases[] = {
      {"/s/200", true, "ok", 0},
      {"/s/204", true, "ok", 0},
      {"/s/400", false, "rejected", 400},
      {"/s/401", false, "unauthorized", 401},
      {"/s/403", false, "unauthorized", 403},
      {"/s/429", true, "throttled", 429},
      {"/s/500", false, "http_error", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = collector_->URL(c.path);
    nlohmann::json r = ClassifyDiagProbe(PostDiag(url, "", "{}"), url);
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r["kind"], c.kind);
    if (c.status != 0) EXPECT_EQ(r["status"], c.status);
  }
}

TEST_F(DeliveryTest, UntrustedCertificateStallAndPlainHttpFail) {
  nlohmann::json r =
      ClassifyDiagProbe(PostDiag(collector_->Untrusted(), "", "{}"), collector_->Untrusted());
  EXPECT_EQ(r["kind"], "network");
  // The same cause a problem report names, in the same words, with the
  // system's text beside it.
  EXPECT_EQ(r.value("cause", ""), "сертификат сборщика не прошёл проверку");
  EXPECT_THAT(r.value("detail", ""), HasSubstr("certificate"));
  // The path never answers within 300 ms. The missing HttpStatus payload is what tells a timeout
  // from an answer with an error status, so a caller must expect a null pointer here.
  base::Result<> stalled =
      PostDiag(collector_->URL("/stall"), "", "{}", std::chrono::milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Payload<HttpStatus>(), nullptr);
  // The name cannot resolve, yet the error speaks of the scheme: plain http is refused before any
  // lookup or connection is tried.
  base::Result<> plain = PostDiag("http://example.invalid/x", "", "{}");
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().What(), HasSubstr("только https"));
  // A key or query in the address never reaches the error text.
  base::Result<> keyed =
      PostDiag(fmt::format("https://user:{}@127.0.0.1:1/x?k={}", kSecret, kSecret), "", "{}",
               std::chrono::seconds(2));
  ASSERT_FALSE(keyed);
  EXPECT_THAT(keyed.error().What(), Not(HasSubstr("PLANTED")));
}

TEST_F(DeliveryTest, SenderDeliversOncePerCodeAndMarksWhatItCannotSend) {
  // Six artifacts and one stray mark cover each way a pass can end: a-old is sent, b-new waits, c
  // has no code, d does not parse, e is too old, f is just young enough, and the mark "gone" has
  // no artifact.
  Outbox box(dir_ / "errors", dir_ / "diag-sent");
  Artifact("a-old.json", "net_down", std::chrono::minutes(3));
  Artifact("b-new.json", "net_down", std::chrono::minutes(2));
  dir_.Write("errors/c-nocode.json",
             R"({"type":"t","code":"","timestamp":"2026-01-01T00:00:00Z"})");
  dir_.Write("errors/d-broken.json", "{not json");
  // The window is 14 days. This one is 5 seconds past it; the next is 30 seconds inside, a margin
  // that keeps a slow run from pushing it over the edge before the pass reads it.
  Artifact("e-ancient.json", "old", std::chrono::hours(14 * 24) + std::chrono::seconds(5));
  Artifact("f-edge.json", "edge", std::chrono::hours(14 * 24) - std::chrono::seconds(30));
  dir_.Write("diag-sent/gone.json.mark", "{}");
  base::testing::LogCapture log;
  // Only net_down has a registry entry, with a count of 7 and the planted key in its symptom. The
  // "edge" code has none, which exercises the fallback to the artifact's own fields.
  std::unique_ptr<Sender> s = StartSender(collector_->URL("/ok"), box,
                                          {{.code = "net_down",
                                            .symptom = "сеть: " + std::string(kSecret),
                                            .cause = "c",
                                            .source = "diag-auto",
                                            .count = 7}});
  ASSERT_NE(s, nullptr);
  s->AwaitPasses(1);
  s->Close();
  const Sender::Counters c = s->GetCounters();
  EXPECT_EQ(c.delivered, 2);  // net_down once, and the edge of the age window
  EXPECT_EQ(c.deferred, 1);   // the second net_down waits for the cooldown
  // A mark means that the artifact is settled, not that it was sent: the ones without a code,
  // unreadable or too old get one too, and the mark's text says which it was. The deferred b-new
  // has none, so a later pass can still take it.
  EXPECT_TRUE(box.HasMark("a-old.json"));
  EXPECT_FALSE(box.HasMark("b-new.json"));
  EXPECT_TRUE(box.HasMark("c-nocode.json"));
  EXPECT_TRUE(box.HasMark("d-broken.json"));
  EXPECT_TRUE(box.HasMark("e-ancient.json"));
  EXPECT_TRUE(box.HasMark("f-edge.json"));
  EXPECT_FALSE(fs::exists(dir_ / "diag-sent/gone.json.mark"));
  const Outbox::Stats st = box.GetStats();
  EXPECT_EQ(st.retired, 1);
  EXPECT_EQ(st.broken, 2);
  EXPECT_EQ(st.pruned, 1);
  EXPECT_THAT(dir_.Read("diag-sent/a-old.json.mark"), HasSubstr("\"status\": \"sent\""));
  EXPECT_THAT(dir_.Read("diag-sent/c-nocode.json.mark"), HasSubstr("в артефакте нет кода"));
  // The five picked up are the two delivered, the one deferred and the two broken. The sixth,
  // e-ancient, is counted apart as retired.
  EXPECT_TRUE(log.Contains("[diag-send] проход: поднято 5"));

  std::vector<nlohmann::json> got;
  // The filter drops posts that other tests made to other paths. The count of two below also needs
  // that no earlier test of the suite has posted to "/ok".
  for (const nlohmann::json& r : collector_->Requests()) {
    if (r["path"] == "/ok") got.push_back(r);
  }
  ASSERT_EQ(got.size(), 2u);
  // Oldest first: the edge of the age window, then net_down.
  EXPECT_EQ(got[1]["auth"], "Bearer tok-123");
  const nlohmann::json msg = nlohmann::json::parse(got[1]["body"].get<std::string>());
  EXPECT_EQ(msg["code"], "net_down");
  // The count comes from the registry entry, not from the number of artifacts seen: two net_down
  // files exist, yet 7 is sent. Version, session and elapsed time come from the artifact's
  // snapshot.
  EXPECT_EQ(msg["count"], 7);
  EXPECT_EQ(msg["platform"], "linux");
  EXPECT_EQ(msg["app_version"], "9.9");
  EXPECT_EQ(msg["session_id"], "s1");
  EXPECT_EQ(msg["elapsed"], 12.5);
  EXPECT_EQ(msg["client_id"], "0123456789abcdef0123456789abcdef");
  for (const nlohmann::json& r : got) {
    EXPECT_THAT(r["body"].get<std::string>(), Not(HasSubstr("PLANTED")));
  }
  // The edge artifact had no registry entry: its own message stands in.
  const nlohmann::json edge = nlohmann::json::parse(got[0]["body"].get<std::string>());
  EXPECT_EQ(edge["symptom"], "boom");
  EXPECT_EQ(edge["count"], 1);
}

TEST_F(DeliveryTest, FailedPostsLeaveTheArtifactForTheNextPass) {
  // Two failures are needed because a pass retries a failed post once: the first 500 meets the
  // post, the second its retry. With a single 500 the retry would succeed and nothing would be
  // left for the next pass.
  collector_->Script("500\n500\n");
  Outbox box(dir_ / "errors", dir_ / "diag-sent");
  Artifact("x.json", "flaky");
  std::unique_ptr<Sender> s = StartSender(collector_->URL("/seq"), box);
  s->AwaitPasses(1);
  // Counts artifacts given up in a pass, not attempts: two failed posts of one artifact make 1.
  EXPECT_EQ(s->GetCounters().failed, 1);
  EXPECT_EQ(s->GetCounters().last_error, "коллектор: HTTP 500");
  EXPECT_FALSE(box.HasMark("x.json"));
  // The missing mark lets this pass pick the artifact up again. The scripted statuses are used up
  // by now, so the collector accepts the post.
  s->Wake();
  s->AwaitPasses(2);
  s->Close();
  EXPECT_EQ(s->GetCounters().delivered, 1);
  EXPECT_TRUE(box.HasMark("x.json"));
}

TEST_F(DeliveryTest, AWaiterLearnsWhetherTheCollectorTookItsArtifact) {
  struct Case {
    std::string url;
    Sender::Outcome::Kind kind;
    std::string_view reason;
    std::string_view detail;
  };
  const Case cases[] = {
      {collector_->URL("/ok"), Sender::Outcome::Kind::kSent, "", ""},
      // A collector whose certificate is not trusted never gets it; the user
      // is told so in plain words, libcurl's text follows apart.
      {collector_->Untrusted(), Sender::Outcome::Kind::kFailed,
       "сертификат сборщика не прошёл проверку", "SSL certificate problem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case has its own folders, since both use the name report.json and a mark left by the
    // first would settle the artifact of the second.
    TempDir dir;
    Outbox box(dir / "errors", dir / "diag-sent");
    std::unique_ptr<Sender> s = StartSender(c.url, box);
    // The first pass runs over an empty folder, so the artifact written below can be handled only
    // by the pass that Wake() starts.
    s->AwaitPasses(1);
    // Nothing has been tried under this name yet.
    EXPECT_FALSE(s->AwaitOutcome("report.json", std::chrono::milliseconds(1)));
    ErrorArtifact a{.type = "manual",
                    .code = "bug-01",
                    .message = "Окно не закрывается",
                    .timestamp = base::SystemClock::Get().Now(),
                    .source = "manual"};
    dir.Write("errors/report.json", MarshalArtifact(a, "  "));
    s->Wake();
    std::optional<Sender::Outcome> got = s->AwaitOutcome("report.json", std::chrono::seconds(30));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->reason, c.reason);
    EXPECT_THAT(got->detail, HasSubstr(std::string(c.detail)));
    // A failed outcome leaves no mark: the waiter is told of the failure, but the artifact stays
    // for another try.
    EXPECT_EQ(box.HasMark("report.json"), c.kind == Sender::Outcome::Kind::kSent);
    s->Close();
  }
}

TEST_F(DeliveryTest, CloseDuringAStalledPostEndsTheSender) {
  Outbox box(dir_ / "errors", dir_ / "diag-sent");
  Artifact("x.json", "a");
  Artifact("y.json", "b");
  // The 500 ms limit bounds how long Close() can wait for the stalled post. Close() may also come
  // before the first post begins; in either case neither artifact may be marked.
  std::unique_ptr<Sender> s = Sender::Start({.config = {.url = collector_->URL("/stall")},
                                             .client_id = "c",
                                             .outbox = &box,
                                             .post_timeout = std::chrono::milliseconds(500)});
  s->Close();  // waits for the post in flight, skips the retry and the next artifact
  EXPECT_FALSE(box.HasMark("x.json"));
  EXPECT_FALSE(box.HasMark("y.json"));
}

TEST(OutboxTest, StartRemovesArtifactsAndMarksPastTheWindow) {
  TempDir dir;
  // One day past the 14-day window. The files hold only "{}", with no timestamp inside, so the
  // modification time alone decides their age.
  const auto old = std::chrono::file_clock::now() - std::chrono::hours(15 * 24);
  for (const char* name : {"errors/old.json", "diag-sent/old.json.mark", "errors/keep.txt"}) {
    fs::last_write_time(dir.Write(name, "{}"), old);
  }
  dir.Write("errors/new.json", "{}");
  Outbox box(dir / "errors", dir / "diag-sent");
  // Two are removed, the old artifact and its mark. keep.txt is just as old but is not a .json
  // artifact, so it stays and is not counted.
  EXPECT_EQ(box.RemoveExpired(base::SystemClock::Get().Now()), 2);
  EXPECT_TRUE(fs::exists(dir / "errors/new.json"));
  EXPECT_TRUE(fs::exists(dir / "errors/keep.txt"));
  EXPECT_FALSE(fs::exists(dir / "errors/old.json"));
}

TEST(DiagSettingsTest, LayersResolveInTheirPrecedence) {
  TempDir dir;
  const std::string embedded =
      base::EncodeBase64(R"({"url":"https://built.example/in","token":"b","cooldown_min":30})");
  SettingsPlace place{.workspace = dir / "ws",
                      .workspace_trusted = true,
                      .embedded_b64 = "",
                      .exe_dir = dir / "bin/exe",
                      .user_dir = dir / "user"};
  // Unset for the test's duration, since the environment is the strongest layer and a value from
  // the machine running the test would hide the files and the embedded settings.
  ScopedEnvVar u("QUOREL_DIAG_URL", std::nullopt), t("QUOREL_DIAG_TOKEN", std::nullopt),
      p("QUOREL_DIAG_PROFILE", std::nullopt), c("QUOREL_DIAG_COOLDOWN_MIN", std::nullopt),
      r("QUOREL_ERROR_RELAY", std::nullopt);
  Resolved none = ResolveDiagConfig(place);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.source, "none");

  place.embedded_b64 = embedded;
  Resolved e = ResolveDiagConfig(place);
  EXPECT_EQ(e.source, "embedded");
  EXPECT_EQ(e.config.cooldown, std::chrono::minutes(30));

  // A file with a token but no URL empties the URL.
  dir.Write("ws/quorel-diag.json", R"({"url":"","token":"f"})");
  EXPECT_FALSE(ResolveDiagConfig(place).ok);
  {
    // Layers merge field by field: the address comes from the environment, the token "f" from the
    // workspace file and the 30 minutes from the embedded settings, which the file did not
    // override.
    ScopedEnvVar relay("QUOREL_ERROR_RELAY", "https://relay.example/x");
    Resolved rr = ResolveDiagConfig(place);
    EXPECT_TRUE(rr.ok);
    EXPECT_EQ(rr.source, "env");
    EXPECT_EQ(rr.config.token, "f");
    EXPECT_EQ(rr.config.cooldown, std::chrono::minutes(30));
    // Set over the first value and undone before it, as scopes end in reverse order. Plain http to
    // another host leaves delivery off even in the strongest layer.
    ScopedEnvVar http_relay("QUOREL_ERROR_RELAY", "http://relay.example/x");
    EXPECT_FALSE(ResolveDiagConfig(place).ok);
  }
  // An unparsable workspace file hides the valid one beside the program.
  dir.Write("ws/quorel-diag.json", "{bad");
  dir.Write("bin/exe/quorel-diag.json", R"({"url":"https://exe.example"})");
  EXPECT_EQ(ResolveDiagConfig(place).source, "embedded");
  // An untrusted workspace's file is not read at all.
  dir.Write("ws/quorel-diag.json", R"({"url":"https://ws.example","token":"w"})");
  EXPECT_EQ(ResolveDiagConfig(place).config.url, "https://ws.example");
  place.workspace_trusted = false;
  EXPECT_EQ(ResolveDiagConfig(place).config.url, "https://exe.example");
  // Writing goes to the per-user folder although reading finds the file beside the program first.
  // The import test below shows what follows from that.
  EXPECT_EQ(DiagConfigWriteTarget(place, false), dir / "user/quorel-diag.json");

  // Zero, a negative number, a leading space and a word are all ignored as if unset, so the lower
  // layer's 30 minutes stay.
  for (const char* bad : {"0", "-5", " 10", "ten"}) {
    ScopedEnvVar cool("QUOREL_DIAG_COOLDOWN_MIN", bad);
    EXPECT_EQ(ResolveDiagConfig(place).config.cooldown, std::chrono::minutes(30)) << bad;
  }
  ScopedEnvVar cool("QUOREL_DIAG_COOLDOWN_MIN", "10");
  EXPECT_EQ(ResolveDiagConfig(place).config.cooldown, std::chrono::minutes(10));
  // A variable of blanks counts as set and empties the address, as an empty "url" in a file does.
  // The valid address beside the program is not used instead, and the source becomes "none".
  ScopedEnvVar spaces("QUOREL_DIAG_URL", "   ");
  Resolved sp = ResolveDiagConfig(place);
  EXPECT_FALSE(sp.ok);
  EXPECT_EQ(sp.source, "none");
}

TEST(DiagTransferCodeTest, CodesAreReadInEveryAcceptedForm) {
  const std::string json = R"({"url":"https://c.example/in","token":"t","cooldown_min":5})";
  std::string std64 = base::EncodeBase64(json);
  std::string url64 = std64;
  // The URL variant of base64: '+' becomes '-', '/' becomes '_', and the '=' padding is dropped,
  // so the reader has to accept a length that is not a multiple of four.
  for (char& ch : url64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (url64.ends_with('=')) url64.pop_back();
  std::string wrapped;
  // Broken into lines of 10 characters with CRLF, as a code may arrive from a mail or a text file;
  // a byte order mark is put before it below. The last form is bare JSON with text after its
  // closing brace.
  for (size_t i = 0; i < std64.size(); i += 10) wrapped += std64.substr(i, 10) + "\r\n";
  for (const std::string& code :
       {json, std64, url64, "\xEF\xBB\xBF" + wrapped, "  " + json + " trailing"}) {
    SCOPED_TRACE(code);
    auto c = ParseDiagConfigCode(code);
    ASSERT_TRUE(c) << c.error().What();
    EXPECT_EQ(c->url, "https://c.example/in");
    EXPECT_EQ(c->cooldown_min, 5);
  }
  struct Bad {
    std::string code, want;
  };
  // The cases fail at different stages, each with its own message: nothing to decode, too long,
  // decoded but not valid settings, no address, a bad scheme or empty host, an address too long. A
  // lone byte order mark gets past the first stage, unlike the empty string.
  const Bad bad[] = {
      {"", "код не распознан"},
      {"!!!not base64!!!", "код не распознан"},
      {"\xEF\xBB\xBF", "код распознан, но не читается как настройки"},
      {std::string(8193, 'A'), "код длиннее 8192 байт"},
      {R"({"url":5})", "код распознан, но не читается"},
      {R"({"token":"x"})", "в коде нет url коллектора"},
      {R"({"url":"ftp://c.example"})", "должен начинаться с https://"},
      {R"({"url":"https://"})", "должен начинаться с https://"},
      {R"({"url":"http://c.example"})", "должен начинаться с https://"},
      {R"({"url":"https://c.example/)" + std::string(600, 'a') + "\"}", "длиннее 512"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.code.substr(0, 40));
    auto c = ParseDiagConfigCode(b.code);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().What(), HasSubstr(b.want));
  }
  // Exactly 8,192 bytes after trimming is accepted.
  std::string padded = R"({"url":"https://c.example","profile":")";
  // The 2 subtracted bytes are the closing quote and brace, which brings the whole to exactly
  // 8,192; the table above refuses 8,193. The profile of thousands of letters is accepted but cut
  // to 128 bytes.
  padded += std::string(8192 - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), 8192u);
  auto big = ParseDiagConfigCode(padded);
  ASSERT_TRUE(big) << big.error().What();
  EXPECT_EQ(big->profile.size(), 128u);
  // An out-of-range cooldown is clamped, not refused: 5000 becomes 1440 minutes, one day, and -3
  // becomes 0.
  auto clamp = ParseDiagConfigCode(R"({"url":"https://c.example","cooldown_min":5000})");
  EXPECT_EQ(clamp->cooldown_min, 1440);
  clamp = ParseDiagConfigCode(R"({"url":"https://c.example","cooldown_min":-3})");
  EXPECT_EQ(clamp->cooldown_min, 0);
  // The limit is in bytes, not characters: 100 two-byte letters are 200 bytes, and the 128 kept
  // hold 64 whole letters.
  auto cyr = ParseDiagConfigCode(R"({"url":"https://c.example","profile":")" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ж";
    return s;
  }() + "\"}");
  EXPECT_EQ(cyr->profile.size(), 128u);
  auto loop = ParseDiagConfigCode(R"({"url":"http://127.0.0.1:9/x"})");
  EXPECT_TRUE(loop);
}

TEST(DiagLoopbackTest, OnlyAddressesOfThisMachineAreLoopback) {
  struct Case {
    std::string_view url;
    bool loopback;
  };
  // The host has to be taken apart properly, as a prefix or substring match would get several rows
  // wrong: "127." may begin an ordinary name, the text before '@' is a user name, and '#' ends the
  // host even when an '@' follows. Of names only "localhost" itself counts, in any letter case.
  const Case cases[] = {
      {"http://127.0.0.1/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.255.1.2/x", true},
      {"http://[::1]:9/x", true},
      {"http://localhost:9/x", true},
      {"http://LocalHost/x", true},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.evil.example/x", false},
      {"http://127.0.0.1.nip.io/x", false},
      {"http://localhost.evil.example/x", false},
      {"http://evil.localhost/x", false},
      {"http://128.0.0.1/x", false},
      {"http://10.0.0.1/x", false},
      {"http://[::2]/x", false},
      {"http://[::ffff:8.8.8.8]/x", false},
      {"http://user@evil.example/127.0.0.1", false},
      {"http://evil.example#@127.0.0.1/", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LoopbackHost(c.url), c.loopback);
    // Plain http is taken only to this machine.
    base::Result<FileConfig> parsed =
        ParseDiagConfigCode(fmt::format(R"({{"url":"{}","token":"t"}})", c.url));
    // The parser must agree with LoopbackHost for each row, because none of them uses https. The
    // last two are refused as well, having no usable address at all.
    EXPECT_EQ(parsed.has_value(), c.loopback);
  }
}

TEST(DiagTransferCodeTest, ControlCharactersInTheTokenOrUrlAreRefused) {
  struct Case {
    std::string code;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"url":"https://c.example/in","token":"tok\r\nX-Evil: 1"})", "ключ (token)"},
      {R"({"url":"https://c.example/in","token":"tok\nen"})", "U+000A"},
      {R"({"url":"https://c.example/in","token":"to\tken"})", "U+0009"},
      {R"({"url":"https://c.example/in","token":"tok\u0000en"})", "U+0000"},
      {R"({"url":"https://c.example/in","token":"tok\u007fen"})", "U+007F"},
      {R"({"url":"https://c.example/i\r\nn","token":"t"})", "url коллектора"},
      {base::EncodeBase64(R"({"url":"https://c.example/in","token":"a\r\nb"})"), "ключ (token)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    base::Result<FileConfig> parsed = ParseDiagConfigCode(c.code);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error().What(), HasSubstr(c.want));
    EXPECT_THAT(parsed.error().What(), HasSubstr("управляющий символ"));
  }
  // Spaces around the token are trimmed as before.
  base::Result<FileConfig> spaced =
      ParseDiagConfigCode(R"({"url":"https://c.example/in","token":"  tok\r\n"})");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().What();
  EXPECT_EQ(spaced->token, "tok");
}

TEST_F(DeliveryTest, ImportWritesBacksUpReloadsAndProbes) {
  SettingsPlace place{.workspace = dir_ / "ws",
                      .workspace_trusted = true,
                      .embedded_b64 = "",
                      .exe_dir = dir_ / "bin",
                      .user_dir = dir_ / "user"};
  ScopedEnvVar u("QUOREL_DIAG_URL", std::nullopt), t("QUOREL_DIAG_TOKEN", std::nullopt),
      c("QUOREL_DIAG_COOLDOWN_MIN", std::nullopt);
  dir_.Write("ws/quorel-diag.json", fmt::format(R"({{"url":"{}","token":"{}","cooldown_min":15}})",
                                                collector_->URL("/s/200"), kSecret));
  base::testing::LogCapture log;
  auto exported = DiagConfigExport(place);
  ASSERT_TRUE(exported) << exported.error().What();
  EXPECT_EQ(exported->value("source", ""), "file");
  int reloads = 0;
  // The code just exported is imported again, so no setting differs and "changed" is empty. The
  // file is still backed up and rewritten, and the reload callback still runs once.
  auto imported = DiagConfigImport(place, dir_ / "state", (*exported)["code"].get<std::string>(),
                                   [&] { ++reloads; });
  ASSERT_TRUE(imported) << imported.error().What();
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ((*imported)["replaced"]["changed"], nlohmann::json::array());
  EXPECT_TRUE(fs::exists(dir_ / "ws/quorel-diag.json.bak"));
  EXPECT_EQ((*imported)["probe"]["kind"], "ok");
  EXPECT_EQ((*imported)["token_fingerprint"], TokenFingerprint(kSecret));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "ws/quorel-diag.json").c_str(), &st), 0);
  // The key shows only as its fingerprint: status, results and logs.
  const nlohmann::json status = DiagConfigStatus(place, dir_ / "state");
  // The exported code is left out of this search on purpose: it has to carry the key itself, or
  // the import could not restore it, as the matching fingerprint above shows.
  EXPECT_THAT(status.dump() + imported->dump() + log.Text(), Not(HasSubstr("PLANTED")));
  EXPECT_EQ(status["has_token"], true);

  // A file beside the program while the workspace is untrusted shadows the
  // per-user file an import writes.
  place.workspace_trusted = false;
  dir_.Write("bin/quorel-diag.json", R"({"url":"https://other.example"})");
  // The import succeeds and saves the per-user file, but bin/quorel-diag.json is found first when
  // settings are read, so the new address does not take effect. The result has to say so instead
  // of reporting plain success. A null reload callback is accepted.
  auto shadowed = DiagConfigImport(place, dir_ / "state",
                                   R"({"url":"https://new.example","token":"n"})", nullptr);
  ASSERT_TRUE(shadowed) << shadowed.error().What();
  EXPECT_EQ((*shadowed)["probe"]["kind"], "shadowed");
  EXPECT_EQ((*shadowed)["delivery_enabled"], false);
  EXPECT_EQ((*shadowed)["saved_path"], (dir_ / "user/quorel-diag.json").string());
}

TEST(DiagStatusTest, ReadingTheStatusCreatesNothing) {
  TempDir dir;
  SettingsPlace place{.workspace = dir / "ws",
                      .workspace_trusted = true,
                      .embedded_b64 = "",
                      .exe_dir = dir / "bin",
                      .user_dir = dir / "user"};
  ScopedEnvVar u("QUOREL_DIAG_URL", std::nullopt), r("QUOREL_ERROR_RELAY", std::nullopt);
  const nlohmann::json s = DiagConfigStatus(place, dir / "state");
  EXPECT_EQ(s["delivery_enabled"], false);
  // Without a token the fingerprint is empty, not a fingerprint of the empty string, so callers
  // can tell that no key is set.
  EXPECT_EQ(s["token_fingerprint"], "");
  // Checked after the status call, which was given both paths: neither the workspace nor the state
  // folder may appear merely because someone looked.
  EXPECT_FALSE(fs::exists(dir / "ws"));
  EXPECT_FALSE(fs::exists(dir / "state"));
  EXPECT_EQ(DiagProbe(place, dir / "state")["kind"], "no_url");
  EXPECT_FALSE(DiagConfigExport(place));
}

}  // namespace
}  // namespace quorel::diag
