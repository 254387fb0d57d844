/*
 * Tests the update code from single checks up to a whole self-replacement. The plain tests call
 * the manifest, address, digest and folder checks directly. The flow tests run an UpdateService
 * against a loopback server that hands out a manifest and a small shell script as the new program,
 * in a temporary folder holding the old one. CheckForUpdates comes first, because its offer
 * supplies the request for InstallUpdate; Wait then lets the install end before events and files
 * are inspected. Server handlers and service callbacks share the manifest and the event list with
 * the test under mu_.
 */
#include "desktop/update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/update/update_service.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::HttpRequest;
using base::testing::ResponseWriter;
using base::testing::TempDir;
using base::testing::TestHttpServer;
using nlohmann::json;
using namespace std::chrono_literals;

// The second case shows that keys match in any case and that the unknown key x is ignored. In the
// third a missing platform reads as an empty name and is refused like a wrong one. An empty url
// makes the manifest incomplete.
TEST(UpdaterTest, ManifestChecks) {
  struct Case {
    std::string_view body;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"version":"1.2","url":"u","sha256":"ab","platform":"linux-x86_64"})", ""},
      {R"({"VERSION":"1.2","Url":"u","SHA256":"ab","Platform":"linux-x86_64","x":1})", ""},
      {R"({"version":"1.2","url":"u","sha256":"ab"})",
       R"(манифест версии: выпуск для "", а сборка — "linux-x86_64")"},
      {R"({"version":"1.2","url":"u","sha256":"ab","platform":"desktop"})",
       R"(манифест версии: выпуск для "desktop", а сборка — "linux-x86_64")"},
      {R"({"version":"1.2","url":"","sha256":"ab","platform":"linux-x86_64"})",
       "манифест версии: неполный (version/url/sha256)"},
      {R"([1])", "манифест версии: не объект JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = ParseUpdateManifest(c.body, "linux-x86_64");
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().What();
      EXPECT_EQ(m->version, "1.2");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().What(), c.error);
    }
  }
  base::Result<UpdateManifest> broken = ParseUpdateManifest("{nope", "linux-x86_64");
  ASSERT_FALSE(broken);
  // What is wrong first, the parser's own words after it.
  EXPECT_TRUE(broken.error().What().starts_with("манифест версии не читается как JSON ([json."))
      << broken.error().What();
}

TEST(UpdaterTest, AddressesAndOpenURL) {
  EXPECT_TRUE(CheckUpdateAddress("https://updates.example/latest.json"));
  EXPECT_TRUE(CheckUpdateAddress("http://127.0.0.1:8080/m.json"));
  EXPECT_TRUE(CheckUpdateAddress("http://localhost/m.json"));
  EXPECT_FALSE(CheckUpdateAddress("http://updates.example/m.json"));
  EXPECT_FALSE(CheckUpdateAddress("file:///etc/passwd"));

  EXPECT_EQ(ValidateOpenURL("  ").error().What(), "пустой адрес");
  EXPECT_EQ(ValidateOpenURL("ftp://x/y").error().What(), R"(адрес не http(s): "ftp")");
  EXPECT_TRUE(ValidateOpenURL("HTTPS://example.org/notes"));
  EXPECT_FALSE(ValidateOpenURL("http://"));
}

TEST(UpdaterTest, DigestsAndReplaceableFolders) {
  TempDir dir;
  fs::path f = dir.Write("a", "abc");
  // The well-known SHA-256 of the text abc. It pins FileSHA256 independently, which matters
  // because the flow tests compute their digests with that same function.
  const std::string want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(*FileSHA256(f), want);
  std::string upper = want;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(VerifySHA256(f, upper));
  // One trailing space makes the wanted text 65 characters long and so unequal. The error carries
  // the digest that was computed.
  auto blank = VerifySHA256(f, want + " ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().What().starts_with("sha256 не совпал: получен " + want));

  EXPECT_FALSE(CheckReplaceable("/usr/bin/quorel"));
  EXPECT_FALSE(CheckReplaceable("/opt/quorel/quorel"));
  // Nothing was written under this name, so the answer rests on the folder and not on the file.
  EXPECT_TRUE(CheckReplaceable(dir / "quorel"));
}

// A release server on loopback: the manifest and the program file.
class UpdateFlowTest : public ::testing::Test {
 protected:
  // release_ must be filled before its digest goes into the manifest at the end.
  void SetUp() override {
    // The new program writes the process id and the arguments it was given to the file relaunched,
    // which proves that it ran and with what.
    release_ = "#!/bin/sh\necho \"pid=$QUOREL_RELAUNCH_PID args=$*\" > \"" +
               (dir_ / "relaunched").string() + "\"\n";
    // The installed program. Its mode 0750 lets a test see whether the replacement took over the
    // old file's mode.
    current_ = dir_.Write("bin/quorel", "#!/bin/sh\necho old\n");
    ::chmod(current_.c_str(), 0750);
    server_.Route("GET", "/quorel",
                  [this](const HttpRequest&, ResponseWriter& w) { w.Respond(200, release_); });
    // Sends the body in two writes with no length announced, so a download cannot work out a
    // percentage.
    server_.Route("GET", "/chunked", [this](const HttpRequest&, ResponseWriter& w) {
      w.WriteHead(200);
      w.Write(release_.substr(0, 10));
      w.Write(release_.substr(10));
    });
    // Holds the download for 1.5 s, so that a second InstallUpdate arrives while the first is
    // still running.
    server_.Route("GET", "/slow", [this](const HttpRequest&, ResponseWriter& w) {
      w.Sleep(1500ms);
      w.Respond(200, release_);
    });
    server_.Route("GET", "/manifest.json", [this](const HttpRequest& r, ResponseWriter& w) {
      std::lock_guard lock(mu_);
      user_agent_ = r.Header("User-Agent").value_or("");
      w.Respond(manifest_status_, manifest_);
    });
    ::setenv("QUOREL_UPDATE_URL", server_.Url("/manifest.json").c_str(), 1);
    SetManifest("/quorel", Digest(release_));
  }
  // The variable belongs to the whole process and would otherwise point later tests at a server
  // that is gone.
  void TearDown() override { ::unsetenv("QUOREL_UPDATE_URL"); }

  static std::string Digest(const std::string& content) {
    TempDir t;
    return *FileSHA256(t.Write("f", content));
  }
  // Publishes version 1.1 for this build's platform, which the default service at 1.0 sees as
  // newer.
  void SetManifest(const std::string& path, const std::string& sha) {
    std::lock_guard lock(mu_);
    manifest_ = json{{"version", "1.1"},
                     {"url", server_.Url(path)},
                     {"sha256", sha},
                     {"notes", "n"},
                     {"platform", BuildPlatform()}}
                    .dump();
  }
  // An empty `release` gives a development build with the version text dev-abc1234. `rename`, when
  // given, takes over the file moves of the swap, so a test can make one fail.
  std::unique_ptr<UpdateService> Service(std::string release = "1.0", RenameFunc rename = nullptr) {
    UpdateOptions o;
    o.version_text = release.empty() ? "dev-abc1234" : release;
    o.release = release;
    o.current = current_;
    o.args = {"--flag"};
    o.restart_pause = 10ms;
    o.rename = std::move(rename);
    o.emit = [this](const json& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
    // Only records the request, since the test process has to go on.
    o.quit = [this] { quit_ = true; };
    return std::make_unique<UpdateService>(std::move(o));
  }
  // Keeps the three fields an install request needs; one with latest alone is refused as
  // incomplete.
  json Request(const json& offer) {
    return json{{"latest", offer["latest"]}, {"url", offer["url"]}, {"sha256", offer["sha256"]}};
  }
  // Returns a copy, so a test can read it without holding mu_.
  std::vector<json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Siblings() {
    std::vector<std::string> out;
    // The iterator gives no fixed order, so the names are sorted to make comparisons stable.
    for (auto& e : fs::directory_iterator(dir_ / "bin")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  fs::path current_;
  std::string release_;
  // Guards manifest_, manifest_status_, user_agent_ and events_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::string user_agent_;
  std::vector<json> events_;
  std::atomic<bool> quit_{false};
  // Last, so that it stops (and its handlers end) before what they use goes.
  TestHttpServer server_;
};

TEST_F(UpdateFlowTest, InstallsSwapsAndRelaunches) {
  auto svc = Service();
  json offer = svc->CheckForUpdates(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(user_agent_, "quorel-updater/1.0");
  }
  ASSERT_TRUE(offer["available"].get<bool>()) << offer.dump();
  ASSERT_TRUE(svc->InstallUpdate(base::Context::Background(), Request(offer)));
  svc->Wait();

  std::vector<json> events = Events();
  ASSERT_FALSE(events.empty());
  // Just the first and last events are fixed; how many progress reports lie between is left open.
  EXPECT_EQ(events.front(), (json{{"status", "progress"}, {"stage", "download"}, {"pct", 0}}));
  EXPECT_EQ(events.back(), (json{{"status", "progress"}, {"stage", "restart"}, {"pct", 100}}));
  EXPECT_TRUE(quit_);
  EXPECT_EQ(dir_.Read("bin/quorel"), release_);
  EXPECT_EQ(dir_.Read("bin/quorel.old"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(fs::status(current_).permissions() & fs::perms::all, fs::perms(0750));
  // The previous program is kept as .old, and no .new or .part file may remain.
  EXPECT_EQ(Siblings(), (std::vector<std::string>{"quorel", "quorel.old"}));
  // The new program was started with the arguments and this process's id.
  for (int i = 0; i < 200 && dir_.Read("relaunched").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  // The program runs on its own after Wait returns, so the loop above gives it up to 200 × 20 ms =
  // 4 s. The id is this test's, because the service runs inside the test process.
  EXPECT_EQ(dir_.Read("relaunched"), fmt::format("pid={} args=--flag\n", ::getpid()));
}

TEST_F(UpdateFlowTest, DigestMismatchLeavesNothingBehind) {
  // Has the length of a digest but does not match the release, so the install fails when the
  // downloaded file is compared.
  SetManifest("/quorel", std::string(64, 'a'));
  auto svc = Service();
  json offer = svc->CheckForUpdates(base::Context::Background());
  ASSERT_TRUE(svc->InstallUpdate(base::Context::Background(), Request(offer)));
  svc->Wait();
  json last = Events().back();
  EXPECT_EQ(last["status"], "error");
  EXPECT_TRUE(last["error"].get<std::string>().starts_with("sha256 не совпал")) << last.dump();
  EXPECT_EQ(Siblings(), std::vector<std::string>{"quorel"});
  EXPECT_EQ(dir_.Read("bin/quorel"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(quit_);
}

TEST_F(UpdateFlowTest, FailedSwapPutsTheProgramBack) {
  // Fails just the move whose source ends in .new. Moving quorel to quorel.old and back again uses
  // the real rename, so the restored file can be checked on disk. The errno set here supplies the
  // end of the expected message.
  auto svc = Service("1.0", [](const char* from, const char* to) {
    if (std::string_view(from).ends_with(".new")) {
      errno = EROFS;
      return -1;
    }
    return ::rename(from, to);
  });
  json offer = svc->CheckForUpdates(base::Context::Background());
  ASSERT_TRUE(svc->InstallUpdate(base::Context::Background(), Request(offer)));
  svc->Wait();
  json last = Events().back();
  EXPECT_EQ(last["error"], "rename .new→current: Read-only file system");
  EXPECT_EQ(Siblings(), std::vector<std::string>{"quorel"});
  EXPECT_EQ(dir_.Read("bin/quorel"), "#!/bin/sh\necho old\n");
}

// A refused request must not leave the service busy: three refusals come before an install that is
// accepted.
TEST_F(UpdateFlowTest, OnlyTheFetchedReleaseOnceAtATime) {
  auto svc = Service();
  json offer = svc->CheckForUpdates(base::Context::Background());
  json other = Request(offer);
  // latest and sha256 still match the manifest; a different url alone is enough for a refusal.
  other["url"] = server_.Url("/elsewhere");
  EXPECT_EQ(svc->InstallUpdate(base::Context::Background(), other).error().What(),
            "данные обновления не совпадают с манифестом версии — установка отклонена");
  EXPECT_EQ(svc->InstallUpdate(base::Context::Background(), json{{"latest", "1.1"}}).error().What(),
            "неполные данные обновления");
  json older = Request(offer);
  // 0.9 also differs from the manifest's 1.1, yet the error names the older version, so that check
  // answers first.
  older["latest"] = "0.9";
  EXPECT_EQ(svc->InstallUpdate(base::Context::Background(), older).error().What(),
            "предложена версия 0.9 — она старше установленной 1.0");

  SetManifest("/slow", Digest(release_));
  // The fresh offer carries the /slow address; the earlier one still names /quorel.
  offer = svc->CheckForUpdates(base::Context::Background());
  ASSERT_TRUE(svc->InstallUpdate(base::Context::Background(), Request(offer)));
  EXPECT_EQ(svc->InstallUpdate(base::Context::Background(), Request(offer)).error().What(),
            "обновление уже устанавливается");
  svc->Wait();
  // Lets the relaunched script finish writing before the fixture and its temporary folder go.
  for (int i = 0; i < 200 && dir_.Read("relaunched").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(quit_);
}

// The latest version is still reported to a development build. Its install is refused even though
// the request repeats the offer exactly.
TEST_F(UpdateFlowTest, DevelopmentBuildNeverOffersOrInstalls) {
  auto svc = Service("");
  json offer = svc->CheckForUpdates(base::Context::Background());
  EXPECT_EQ(offer["release"], "");
  EXPECT_FALSE(offer["available"].get<bool>());
  EXPECT_EQ(offer["latest"], "1.1");
  EXPECT_EQ(svc->InstallUpdate(base::Context::Background(), Request(offer)).error().What(),
            "эта сборка нерелизная (dev-abc1234) — самозамена не ставится");
}

TEST_F(UpdateFlowTest, FetchFailuresAndDownloadWithoutLength) {
  {
    std::lock_guard lock(mu_);
    // 2 << 20 is 2 MiB of spaces before a valid {}, so the size and not the syntax causes the
    // refusal.
    manifest_ = std::string(2 << 20, ' ') + "{}";
  }
  auto svc = Service();
  json offer = svc->CheckForUpdates(base::Context::Background());
  EXPECT_FALSE(offer["available"].get<bool>());
  EXPECT_EQ(offer["error"],
            "манифест версии слишком велик: больше 1 МиБ, а манифест выпуска — несколько строк")
      << offer.dump();
  {
    std::lock_guard lock(mu_);
    // The body is still the oversized one, but the error names the status alone.
    manifest_status_ = 503;
  }
  EXPECT_EQ(svc->CheckForUpdates(base::Context::Background())["error"],
            "манифест версии: HTTP 503");

  std::vector<double> seen;
  ASSERT_TRUE(DownloadToFile(base::Context::Background(), server_.Url("/chunked"), dir_ / "dl",
                             "1.0", [&](double p) { seen.push_back(p); }));
  // The unknown length is reported once, although the body was sent in two writes.
  EXPECT_EQ(seen, std::vector<double>{-1});
  EXPECT_EQ(dir_.Read("dl"), release_);
  // Fetching /quorel directly is allowed on loopback; here it is reached through a redirect.
  server_.Route("GET", "/moved", [this](const HttpRequest&, ResponseWriter& w) {
    w.Respond(302, "", {{"Location", server_.Url("/quorel")}});
  });
  auto moved = DownloadToFile(base::Context::Background(), server_.Url("/moved"), dir_ / "dl3",
                              "1.0", nullptr);
  ASSERT_FALSE(moved);  // a redirect to plain HTTP is not followed
  EXPECT_FALSE(fs::exists(dir_ / "dl3"));
  EXPECT_FALSE(fs::exists(dir_ / "dl3.part"));
  auto missing = DownloadToFile(base::Context::Background(), server_.Url("/none"), dir_ / "dl2",
                                "1.0", nullptr);
  EXPECT_EQ(missing.error().What(), "скачивание exe: HTTP 404");
  EXPECT_FALSE(fs::exists(dir_ / "dl2.part"));
}

}  // namespace
}  // namespace quorel::desktop
