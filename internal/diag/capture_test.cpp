/*
 * Drives CaptureStore, alone and behind a Pipeline, against a real finding registry in a temporary
 * folder, then checks the count in the registry and the JSON files in the errors folder. A
 * captured entry is counted first and may then get a file, so most checks compare those two
 * results. The fixture's fake clock stands still until a test advances it, which makes timestamps
 * and the cooldown exact. Pipeline tests call Flush before they look at results, because captures
 * run behind Push.
 */
#include "internal/diag/capture.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/diag/pipeline.h"
#include "internal/findings/store.h"

namespace quorel::diag {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class CaptureTest : public ::testing::Test {
 protected:
  // The store is loaded before the capture borrows its raw pointer. The loop reader looks at loop_
  // when it is called, so a test may set loop_ after SetUp and still see it in the next snapshot.
  void SetUp() override {
    registry_ = std::make_unique<findings::Store>(
        findings::Store::Options{.dir = dir_ / ".quorel", .clock = &clock_});
    registry_->Load();
    capture_ = std::make_unique<CaptureStore>(CaptureStore::Options{
        .errors_dir = dir_ / ".quorel/errors",
        .registry = registry_.get(),
        .clock = &clock_,
        .loops = [this](std::string_view) { return loop_; },
        .version = "1.2.3"});
  }
  // With the error_code overload a missing errors folder gives an empty list instead of an
  // exception, which tests that expect no file rely on. Directory order is unspecified, hence the
  // sort.
  std::vector<fs::path> Artifacts() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / ".quorel/errors", ec)) {
      if (e.path().extension() == ".json") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  nlohmann::json ReadJSON(const fs::path& p) const {
    return nlohmann::json::parse(dir_.Read(fs::relative(p, dir_.path()).string()));
  }
  std::optional<findings::RegistryEntry> Find(std::string_view code) const {
    for (const auto& e : registry_->Entries()) {
      if (e.code == code) return e;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order: capture_ goes before the registry, clock and loop
  // state it refers to, and the folder goes last.
  base::testing::TempDir dir_;
  base::testing::FakeClock clock_;
  std::optional<LoopInfo> loop_;
  std::unique_ptr<findings::Store> registry_;
  std::unique_ptr<CaptureStore> capture_;
};

TEST_F(CaptureTest, EntryWithoutCodeIsCountedUnderItsFallbackCode) {
  // The spaces around the message must not change the fallback code: the pipeline test below
  // expects the same code for a plain "timeout".
  auto r = capture_->Capture({.type = "tool error", .message = " timeout "});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->entry.code, "tool_error_97f68388");
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->entry.source, "diag-auto");
  EXPECT_EQ(r->entry.labels, std::vector<std::string>{"diag"});
  ASSERT_EQ(Artifacts().size(), 1u);
  nlohmann::json a = ReadJSON(Artifacts()[0]);
  EXPECT_EQ(a["code"], "tool_error_97f68388");
  EXPECT_EQ(a["source"], "diag-auto");
  EXPECT_EQ(a["snapshot"]["version"], "1.2.3");
  // The entry's own time names the file and stamps the artifact.
  const std::string ts = base::FormatRfc3339(clock_.Now(), base::TimeZone::kUtc);
  EXPECT_EQ(a["timestamp"], ts);
  EXPECT_EQ(Artifacts()[0].filename().string(),
            ArtifactFileName({.code = "tool_error_97f68388", .timestamp = clock_.Now()}));
}

TEST_F(CaptureTest, OneArtifactPerCodeEvery30Seconds) {
  // Captures fall at 0, 4 and 8 s and leave the clock at 12 s. The 18 s added below reach exactly
  // 30 s, which must already allow a new file. The captures at 4 and 8 s must not restart the
  // cooldown: counted from 8 s, only 22 s would have passed.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(capture_->Capture({.type = "net", .code = "net_down", .message = "x"}));
    clock_.Advance(std::chrono::seconds(4));
  }
  EXPECT_EQ(Find("net_down")->count, 3);
  EXPECT_EQ(Artifacts().size(), 1u);
  clock_.Advance(std::chrono::seconds(18));  // 30 s after the first
  ASSERT_TRUE(capture_->Capture({.type = "net", .code = "net_down", .message = "x"}));
  EXPECT_EQ(Artifacts().size(), 2u);
  EXPECT_EQ(Find("net_down")->count, 4);
}

TEST_F(CaptureTest, ManualEntryGetsTheRegistrysNextCode) {
  // A manual entry gets no fallback code, so its code is known only once the registry has counted
  // it. The file's name and its "code" field must both carry that assigned code.
  auto r = capture_->Capture({.type = "manual", .message = "broken", .source = "manual"});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->entry.code.empty());
  EXPECT_EQ(r->entry.labels, std::vector<std::string>{"manual"});
  ASSERT_EQ(Artifacts().size(), 1u);
  EXPECT_EQ(ReadJSON(Artifacts()[0])["code"], r->entry.code);
  EXPECT_THAT(Artifacts()[0].filename().string(), HasSubstr(r->entry.code));
}

TEST_F(CaptureTest, OversizedArtifactKeepsAMarkerInPlaceOfItsMeta) {
  // Control characters take six bytes each in JSON: 1 MiB of them and a full
  // meta make an artifact over 8 MiB.
  nlohmann::json meta = nlohmann::json::object();
  // The meta adds 16 x 204,800 = 3,276,800 bytes to the message's 6 x 1,048,576 = 6,291,456.
  // Neither passes 8,388,608 alone; together they do.
  for (int i = 0; i < 16; ++i) meta["k" + std::to_string(i)] = std::string(200 << 10, 'v');
  auto r = capture_->Capture(
      {.type = "big", .code = "big", .message = std::string(1 << 20, '\x01'), .meta = meta});
  ASSERT_TRUE(r) << r.error().What();
  nlohmann::json a = ReadJSON(Artifacts()[0]);
  EXPECT_EQ(a["meta"]["_truncated"], true);
  EXPECT_EQ(a["meta"]["_reason"], "artifact over size limit");
  EXPECT_GT(a["meta"]["_bytes"].get<int64_t>(), 8 << 20);
}

TEST_F(CaptureTest, BinaryEntriesGiveValidArtifacts) {
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i % 256));
  // The code takes bytes 100 to 179: 80 bytes, over the 64 allowed, and from 128 on not valid
  // UTF-8. The type starts with a zero byte, and 0xFF and 0xFE in the meta never occur in UTF-8.
  auto r = capture_->Capture({.type = binary.substr(0, 40),
                              .code = binary.substr(100, 80),
                              .message = binary,
                              .meta = {{"k", "v\xff\xfe"}}});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_LE(r->entry.code.size(), 64u);
  ASSERT_EQ(Artifacts().size(), 1u);
  nlohmann::json a = ReadJSON(Artifacts()[0]);  // parses: valid UTF-8 JSON
  EXPECT_EQ(a["code"], r->entry.code);
}

TEST_F(CaptureTest, ActiveLoopModelWinsOverMeta) {
  loop_ = LoopInfo{.active = true,
                   .mode = "edit",
                   .model = "loop-model",
                   .turn = 3,
                   .last_tool = "bash",
                   .repeat_streak = 2,
                   .context_fraction = 0.4567};
  ASSERT_TRUE(capture_->Capture({.type = "t",
                                 .code = "c",
                                 .meta = {{"model", "other"}, {"sessionId", "s1"}, {"elapsed", 250}}}));
  nlohmann::json s = ReadJSON(Artifacts()[0])["snapshot"];
  EXPECT_EQ(s["model"], "loop-model");
  EXPECT_EQ(s["mode"], "edit");
  EXPECT_EQ(s["sessionId"], "s1");
  // 0.4567 of the window is 45.67 percent, kept to one decimal place.
  EXPECT_EQ(s["loop"]["fillPct"], 45.7);
  EXPECT_EQ(s["loop"]["turn"], 3);
  EXPECT_EQ(s["loop"]["lastTool"], "bash");
  EXPECT_EQ(s["timings"]["elapsedMs"], 250);
}

TEST_F(CaptureTest, RegistryRefusalWritesNoArtifact) {
  // The fixture's capture_ still borrows the store destroyed here, so this test must use only its
  // own CaptureStore, built on the new registry.
  registry_.reset();
  dir_.Write(".quorel/registry.json", "{not json");
  registry_ = std::make_unique<findings::Store>(
      findings::Store::Options{.dir = dir_ / ".quorel", .clock = &clock_});
  registry_->Load();
  CaptureStore capture({.errors_dir = dir_ / ".quorel/errors", .registry = registry_.get(),
                        .clock = &clock_});
  Ring ring;
  std::atomic<int> woken = 0;
  Pipeline pipeline({.ring = &ring, .capture = &capture, .wake = [&] { ++woken; }});
  // Must exist before the push, since the failure is logged while the entry is captured.
  base::testing::LogCapture log;
  pipeline.Push({.type = "t", .code = "own_code", .message = "m"});
  pipeline.Flush();
  EXPECT_TRUE(Artifacts().empty());
  // A refused capture wakes nobody, yet the entry stays in the ring and the log names its code.
  EXPECT_EQ(woken, 0);
  ASSERT_EQ(ring.Snapshot().size(), 1u);
  EXPECT_EQ(ring.Snapshot()[0].code, "own_code");
  EXPECT_TRUE(log.Contains("[diag-capture] own_code: "));
}

TEST_F(CaptureTest, PipelineRingsAtOnceAndCapturesBehind) {
  Ring ring;
  std::atomic<int> woken = 0;
  Pipeline pipeline({.ring = &ring, .capture = capture_.get(), .wake = [&] { ++woken; },
                     .clock = &clock_});
  for (int i = 0; i < 10; ++i) pipeline.Push({.type = "tool error", .message = "timeout"});
  pipeline.Flush();
  std::vector<Entry> got = ring.Snapshot();
  ASSERT_EQ(got.size(), 10u);
  // The ring already holds the fallback code and the clock's time, though the pushed entry had
  // neither.
  EXPECT_EQ(got[0].code, "tool_error_97f68388");
  EXPECT_EQ(got[0].timestamp, clock_.Now());
  EXPECT_EQ(Find("tool_error_97f68388")->count, 10);
  EXPECT_GE(woken, 1);  // pushes of one code waiting together are captured, and wake, once
  pipeline.Close();
  pipeline.Push({.type = "late"});  // after close: the ring only
  EXPECT_EQ(ring.Snapshot().size(), 11u);
}

TEST(CaptureConcurrencyTest, ManyThreadsPushAndEveryEventIsCounted) {
  base::testing::TempDir dir;
  findings::Store registry({.dir = dir / ".quorel"});
  registry.Load();
  CaptureStore capture({.errors_dir = dir / ".quorel/errors", .registry = &registry});
  Ring ring;
  Pipeline pipeline({.ring = &ring, .capture = &capture});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) pipeline.Push({.type = "t", .code = "storm"});
    });
  }
  // Joining first makes sure that Flush comes after the last push.
  for (auto& t : threads) t.join();
  pipeline.Flush();
  int64_t count = 0;
  for (const auto& e : registry.Entries()) {
    if (e.code == "storm") count = e.count;
  }
  // 4 threads x 100 pushes. Coalescing may merge captures but must not lose events, while the ring
  // holds just 200 of the 400 entries.
  EXPECT_EQ(count, 400);
  EXPECT_EQ(ring.Snapshot().size(), 200u);
}

}  // namespace
}  // namespace quorel::diag
