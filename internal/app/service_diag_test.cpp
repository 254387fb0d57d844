#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/http_error.h"
#include "internal/app/service.h"
#include "internal/app/testing/fake_agent_port.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/diag/crash.h"
#include "internal/diag/issue.h"

namespace quorel::app {
namespace {

using base::testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ServiceDiagTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    if (service_) ASSERT_TRUE(service_->Close().has_value());
    diag::CrashGate::Get().Release();
  }
  void Open() {
    service_ = std::make_unique<Service>(
        ServiceConfig{.agent = &agent_, .state_dir = ws_ / ".quorel"});
  }
  void Reopen() {
    ASSERT_TRUE(service_->Close().has_value());
    service_.reset();
    Open();
  }
  std::vector<findings::RegistryEntry> WithCode(std::string_view code) {
    std::vector<findings::RegistryEntry> out;
    auto all = service_->RegistryEntries();
    for (auto& e : *all) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }
  size_t Artifacts() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ws_ / ".quorel/errors", ec)) {
      n += e.path().extension() == ".json";
    }
    return n;
  }

  TempDir ws_;
  testing::FakeAgentPort agent_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceDiagTest, ACrashIsFiledOnceByTheNextStart) {
  ws_.Write(".quorel/panic-crash.log", "fatal error: SIGSEGV (signal 11)\nbacktrace:\n...");
  ASSERT_TRUE(diag::CrashGate::Get().Install(ws_ / ".quorel"));
  service_->DrainPendingPanic();
  service_->DiagFlush();
  std::vector<findings::RegistryEntry> got = WithCode("go_panic");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 1);
  EXPECT_EQ(got[0].source, "diag-auto");
  EXPECT_THAT(got[0].symptom, HasSubstr("SIGSEGV"));
  std::vector<DiagEntry> ring = service_->DiagSnapshot();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].type, "panic");
  EXPECT_EQ(ring[0].meta["file"], "panic-crash.log");
  EXPECT_EQ(ring[0].meta["source"], "crash-log");
  EXPECT_TRUE(ring[0].meta.contains("crashedAt"));

  // The run after that files none.
  diag::CrashGate::Get().Release();
  Reopen();
  ASSERT_TRUE(diag::CrashGate::Get().Install(ws_ / ".quorel"));
  service_->DrainPendingPanic();
  service_->DiagFlush();
  EXPECT_EQ(WithCode("go_panic")[0].count, 1);
  EXPECT_TRUE(service_->DiagSnapshot().empty());
}

TEST_F(ServiceDiagTest, ProblemReportsAreFindingsOfTheirOwn) {
  auto a = service_->ReportIssue({.symptom = "  Не открывается файл  "});
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(a->entry.symptom, "Не открывается файл");
  EXPECT_EQ(a->entry.source, "manual");
  EXPECT_EQ(a->entry.status, "open");
  EXPECT_EQ(a->entry.count, 1);
  EXPECT_FALSE(a->delivery_enabled);
  auto b = service_->ReportIssue({.symptom = "Не открывается файл", .steps = " двойной щелчок "});
  ASSERT_TRUE(b);
  EXPECT_NE(a->entry.code, b->entry.code);
  EXPECT_EQ(b->entry.symptom, "Не открывается файл\nЧто делал: двойной щелчок");
  EXPECT_EQ(Artifacts(), 2u);
  ASSERT_EQ(service_->DiagSnapshot().size(), 2u);
  EXPECT_EQ(service_->DiagSnapshot()[1].code, b->entry.code);

  auto blank = service_->ReportIssue({.symptom = "   "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().What(), "описание проблемы обязательно");
}

TEST_F(ServiceDiagTest, ProblemReportWithoutRegistryIsRefused) {
  Service bare(ServiceConfig{});
  auto r = bare.ReportIssue({.symptom = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "модуль фиксации недоступен");
  (void)bare.Close();
}

TEST(IssueResultTest, JSONHoldsTheEntrysKeysAndTheFlagInByteOrder) {
  findings::RegistryEntry e{.code = "QUOREL-x", .symptom = "s", .status = "open", .count = 1};
  e.unknown = std::map<std::string, std::string>{{"zz_future", "1"}};
  auto text = diag::MarshalIssueResult({.entry = e, .delivery_enabled = true});
  ASSERT_TRUE(text);
  nlohmann::json j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["delivery_enabled"], true);
  EXPECT_EQ(j["zz_future"], 1);
  std::string prev;
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(*text);
  for (const auto& [k, v] : ordered.items()) {
    EXPECT_LT(prev, k);
    prev = k;
  }
  auto back = diag::ParseIssueResult(*text);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_TRUE(back->delivery_enabled);
  EXPECT_EQ(back->entry.code, "QUOREL-x");
  EXPECT_EQ(back->entry.unknown->count("delivery_enabled"), 0u);
  auto none = diag::ParseIssueResult(R"({"code":"c"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->delivery_enabled);
}

TEST_F(ServiceDiagTest, FeedbackAppendsOneMarkedLine) {
  ASSERT_TRUE(service_->Feedback("good\n answer", "positive"));
  ASSERT_TRUE(service_->Feedback(std::string(500, 'x'), "negative"));
  const std::string text = ws_.Read(".quorel/context/decisions.md");
  EXPECT_EQ(text, "\n[positive] good answer\n\n[negative] " + std::string(400, 'x') + "…\n");
  struct Case {
    const char* message;
    const char* sentiment;
  };
  for (const Case& c : {Case{"ok", "Positive"}, Case{"   ", "positive"}, Case{"ok", ""}}) {
    auto r = service_->Feedback(c.message, c.sentiment);
    ASSERT_FALSE(r);
    EXPECT_EQ(HttpCode(r.error()), 400);
  }
}

TEST_F(ServiceDiagTest, AgentAnomaliesAndPagePushesShareOneRing) {
  service_->DiagPush({.type = "tool error", .message = " timeout "});
  service_->DiagFlush();
  ASSERT_EQ(service_->DiagSnapshot().size(), 1u);
  EXPECT_EQ(service_->DiagSnapshot()[0].code, "tool_error_97f68388");
  EXPECT_EQ(WithCode("tool_error_97f68388").size(), 1u);
  EXPECT_EQ(Artifacts(), 1u);
  service_->DiagClear();
  EXPECT_TRUE(service_->DiagSnapshot().empty());
}

// From a push to the collector: the service builds its sender from the
// environment, a captured error wakes it, and the message arrives redacted.
TEST(ServiceDeliveryTest, CapturedErrorReachesTheCollector) {
  base::testing::TestHttpServer collector(
      [](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
        w.Respond(200, "{}");
      });
  const std::string secret = "sk-ant-api03-PLANTEDsecret0123456789abcdefghijkl";
  base::testing::ScopedEnvVar url("QUOREL_DIAG_URL", collector.Url("/in"));
  base::testing::ScopedEnvVar token("QUOREL_DIAG_TOKEN", "tok");
  TempDir ws;
  testing::FakeAgentPort agent;
  Service service(ServiceConfig{.agent = &agent, .state_dir = ws / ".quorel"});
  ASSERT_NE(service.SenderFor(), nullptr);
  EXPECT_EQ(service.DiagConfigStatus()["source"], "env");
  service.DiagPush({.type = "tool error",
                    .message = "failed: Bearer " + secret,
                    .meta = {{"deep", {{"api_key", secret}}}}});
  base::testing::HttpRequest got = collector.WaitForRequest(0);
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok");
  const nlohmann::json msg = nlohmann::json::parse(got.body);
  EXPECT_THAT(msg["code"].get<std::string>(), ::testing::StartsWith("tool_error_"));
  EXPECT_EQ(msg["platform"], "linux");
  EXPECT_THAT(got.body, ::testing::Not(HasSubstr("PLANTED")));
  // Neither the ring nor the artifact nor the registry keeps the secret.
  std::string everything;
  for (const auto& e : service.DiagSnapshot()) everything += diag::EntryToJSON(e).dump();
  for (const auto& f : fs::recursive_directory_iterator(ws / ".quorel")) {
    if (f.is_regular_file()) everything += ws.Read(fs::relative(f.path(), ws.path()).string());
  }
  EXPECT_THAT(everything, ::testing::Not(HasSubstr("PLANTED")));
  ASSERT_TRUE(service.Close());
}

}  // namespace
}  // namespace quorel::app
