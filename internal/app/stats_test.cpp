/*
 * Checks the statistics table through Service::Stats, with a SQLite store in a temporary directory
 * and fakes for the provider, the agent and the clocks. Save and Use write sessions and usage
 * records, Stats fetches the table, and the tests compare its figures with sums worked out by
 * hand. Two clocks are kept apart: store_clock_ stamps session updates, while clock_ belongs to
 * the service and decides how long a built table is kept. The last tests cover that keeping and
 * the refusal of a second build while one is running.
 */
#include "internal/app/stats.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/service.h"
#include "internal/app/testing/fake_agent_port.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/provider/registry.h"
#include "internal/provider/testing/fake_provider.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using base::Context;
using base::testing::TempDir;
using nlohmann::json;
using ::testing::DoubleNear;
using ::testing::ElementsAre;

base::WallTime At(std::string_view rfc3339) { return base::ParseRfc3339(rfc3339).value(); }

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::NewStore(Context::Background(), dir_ / "quorel.db", store_clock_);
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    store_->SetSecretBox(&box_);
    // Small round prices let the expected costs be read off the token counts: input / 1e6 plus 2 *
    // output / 1e6.
    provider_->SetPrice({.input = 1, .output = 2});
    providers_.Add(provider_);
    // The service is handed plain pointers to fixture members, so they must outlive it.
    service_ = std::make_unique<Service>(ServiceConfig{.agent = &agent_,
                                                       .sessions = store_.get(),
                                                       .providers = &providers_,
                                                       .state_dir = dir_ / ".quorel",
                                                       .clock = &clock_});
  }
  void TearDown() override {
    // The service goes first, as it still holds a pointer to the store.
    ASSERT_TRUE(service_->Close().has_value());
    (void)store_->Close();
  }

  // Moves the store's clock to `updated` before saving; saving in ascending order of time keeps
  // that clock running forward.
  void Save(std::string id, std::string mode, std::string_view updated,
            std::vector<provider::Message> messages = {}) {
    session::Session s{.id = std::move(id), .name = "n", .model = "m", .mode = std::move(mode)};
    s.messages = std::move(messages);
    s.created_at = At(updated);
    store_clock_.Advance(At(updated) - store_clock_.Now());  // the store stamps the update
    ASSERT_TRUE(store_->SaveSession(Context::Background(), s).has_value());
  }
  // Takes its own time, so a call can fall on another day than the session's update. Misses are
  // set to the rest of the input, so hits and misses add up to it.
  void Use(std::string session, std::string_view when, int64_t in, int64_t out, int64_t hits,
           std::string_view source = session::kUsageSourceFact) {
    ASSERT_TRUE(store_
                    ->AddUsage(Context::Background(), {.session_id = std::move(session),
                                                       .ts = At(when),
                                                       .model = "m",
                                                       .input_tokens = in,
                                                       .output_tokens = out,
                                                       .cache_hit_tokens = hits,
                                                       .cache_miss_tokens = in - hits,
                                                       .source = std::string(source)})
                    .has_value());
  }
  json Stats() {
    auto table = service_->Stats(Context::Background());
    // The message is evaluated only when the expectation fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(table.has_value()) << table.error().What();
    return table ? **table : json();
  }
  // Returns a reference into `table`, which must outlive it. A missing date gives a static null,
  // and indexing that by key throws, so a lost day cannot pass unnoticed.
  static const json& Day(const json& table, std::string_view date) {
    for (const json& d : table["activity"]) {
      if (d["date"] == date) return d;
    }
    static const json none;
    return none;
  }

  // Members are destroyed in reverse order: the service, then the store, and the directory with
  // their files last.
  TempDir dir_;
  base::testing::FakeClock clock_{At("2026-03-10T12:00:00Z")};
  base::testing::FakeClock store_clock_{At("2026-03-01T00:00:00Z")};
  secrets::SecretBox box_{secrets::NewKeyFile(dir_ / "secret.key")};
  testing::FakeAgentPort agent_;
  std::shared_ptr<provider::testing::FakeProvider> provider_ =
      std::make_shared<provider::testing::FakeProvider>("fake", "m");
  provider::Registry providers_;
  std::unique_ptr<session::SqliteSessionStore> store_;
  std::unique_ptr<Service> service_;
};

// Dates in the table are local. Calls and updates at 10:00 or 11:00 UTC keep their calendar date
// in zones from UTC-10 to UTC+12.
TEST_F(StatsTest, FactAndEstimateSessionsArePricedAndDated) {
  // A fact session updated on the 3rd whose calls were made on the 2nd.
  Save("fact", "edit", "2026-03-03T10:00:00Z", {{.role = "user", .content = "q"}});
  Use("fact", "2026-03-02T10:00:00Z", 1000, 200, 400);
  // An estimate session: 400 characters of user text, 80 of answer.
  Save("est", "", "2026-03-04T10:00:00Z",
       {{.role = "user", .content = std::string(400, 'a')},
        {.role = "assistant", .content = std::string(80, 'b')}});
  // A summary call must not turn this session into a fact one.
  Use("est", "2026-03-04T11:00:00Z", 50, 5, 0, session::kUsageSourceSummary);

  const json t = Stats();
  // Of 1000 input tokens 400 are hits at a thirtieth of the price and 600 cost the full price; 200
  // output tokens cost 2 per million.
  const double fact_cost = 0.0004 / 30 + 0.0006 + 0.0004;
  EXPECT_THAT(t["tokens"]["fact"]["cost"].get<double>(), DoubleNear(fact_cost, 1e-12));
  EXPECT_EQ(t["tokens"]["fact"]["cache_hit"], 400);
  EXPECT_EQ(t["tokens"]["fact"]["cache_ratio"], 0.4);
  EXPECT_EQ(t["tokens"]["summary"]["input"], 50);
  // The primary block carries no cache figures, even though the fact session had 400 hits.
  EXPECT_EQ(t["tokens"]["primary"]["cache_hit"], 0);

  const json& rows = t["tokens"]["by_session"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["session_id"], "est");  // newest update first
  EXPECT_EQ(rows[0]["source"], "estimate");
  EXPECT_EQ(rows[0]["mode"], "");
  EXPECT_EQ(rows[0]["input"], rows[0]["estimate_input"]);
  EXPECT_GT(rows[0]["input"].get<int64_t>(), 0);
  EXPECT_EQ(rows[1]["source"], "fact");
  // Matches the fact total because the session and its only call name the same model.
  EXPECT_THAT(rows[1]["cost"].get<double>(), DoubleNear(fact_cost, 1e-12));

  // The day of the calls is priced without cache hits; the day of the fact
  // session's update has its messages but no tokens and no source.
  EXPECT_THAT(Day(t, "2026-03-02")["cost"].get<double>(), DoubleNear(0.0014, 1e-12));
  EXPECT_EQ(Day(t, "2026-03-02")["source"], "fact");
  EXPECT_EQ(Day(t, "2026-03-03")["source"], "");
  EXPECT_EQ(Day(t, "2026-03-03")["sessions"], 1);
  EXPECT_EQ(Day(t, "2026-03-04")["source"], "mixed");  // an estimate and a summary call

  // Both modes count 1; collecting them in a map keeps the check free of row order.
  std::map<std::string, int64_t> modes;
  for (const json& r : t["sessions_by_mode"]) modes[r["name"]] = r["count"];
  EXPECT_EQ(modes, (std::map<std::string, int64_t>{{"auto", 1}, {"edit", 1}}));
  EXPECT_EQ(t["summary"]["fact_sessions"], 1);
  EXPECT_EQ(t["summary"]["estimate_sessions"], 1);
  EXPECT_TRUE(t["errors"]["registry"].is_null());
  EXPECT_TRUE(t["backlog"].is_null());
  // These two tables are not part of BuildStats' result, so this checks what the service adds to
  // it.
  for (const char* mode : {"plan", "auto", "manual", "edit", "bypass"}) {
    EXPECT_TRUE(t["tools_available_by_mode"].contains(mode)) << mode;
  }
  EXPECT_TRUE(t["limits"].is_object());
}

TEST_F(StatsTest, AHundredSessionsAreListedWhileTotalsCoverEveryCall) {
  for (int i = 0; i < 150; ++i) {
    const std::string id = fmt::format("s{:03}", i);
    // Gives each session its own minute, from 00:00 for s000 to 02:29 for s149, so the update
    // order has no ties.
    Save(id, "auto", fmt::format("2026-03-01T{:02}:{:02}:00Z", i / 60, i % 60));
    Use(id, "2026-03-01T12:00:00Z", 10, 1, 0);
  }
  const json t = Stats();
  EXPECT_EQ(t["summary"]["sessions"], 100);
  EXPECT_EQ(t["tokens"]["by_session"].size(), 100u);
  // 150 calls of 10 input tokens: the limit of 100 applies to the sessions, not to the usage
  // records.
  EXPECT_EQ(t["tokens"]["fact"]["input"], 1500);
}

TEST_F(StatsTest, ModelsAndPricingOfTheProvider) {
  provider_->SetModels(std::vector<provider::ModelInfo>{
      {.id = "a", .tier = "pro"}, {.id = "b", .tier = "flash"}, {.id = "c"}});
  json t = Stats();
  EXPECT_EQ(t["provider"]["models"].size(), 3u);
  // Three models are listed but only the first two are priced.
  ASSERT_EQ(t["provider"]["pricing"].size(), 2u);
  EXPECT_EQ(t["provider"]["pricing"][1],
            json::parse(R"({"model":"b","tier":"flash","input_per_1m":1.0,"output_per_1m":2.0})"));

  // One second past the keeping time, so the next call builds a new table and meets the failing
  // list.
  clock_.Advance(std::chrono::seconds(31));
  provider_->SetModels(base::Error("offline"));
  t = Stats();
  EXPECT_FALSE(t["provider"].contains("models"));
  EXPECT_TRUE(t["provider"]["pricing"].empty());
}

TEST_F(StatsTest, TheTableIsKeptForThirtySeconds) {
  auto first = service_->Stats(Context::Background()).value();
  Save("late", "auto", "2026-03-05T10:00:00Z");
  clock_.Advance(std::chrono::seconds(29));
  // At 29 seconds the earlier table is still served, without the session saved in between.
  EXPECT_EQ(service_->Stats(Context::Background()).value(), first);
  // Brings the total to 31 seconds, past the limit.
  clock_.Advance(std::chrono::seconds(2));
  auto second = service_->Stats(Context::Background()).value();
  EXPECT_NE(second, first);
  EXPECT_EQ((*second)["summary"]["sessions"], 1);
}

// A provider whose model list waits until the test lets it answer.
class SlowModelsProvider final : public provider::testing::FakeProvider {
 public:
  SlowModelsProvider() : FakeProvider("slow", "m") {}
  // Can run only once per object: a second set_value or get_future on the same promise throws.
  base::Result<std::vector<provider::ModelInfo>> Models(const base::Context&) override {
    entered.set_value();
    release.get_future().wait();
    return std::vector<provider::ModelInfo>{};
  }
  std::promise<void> entered;
  std::promise<void> release;
};

TEST_F(StatsTest, OneBuildAtATime) {
  auto slow = std::make_shared<SlowModelsProvider>();
  provider::Registry providers;
  providers.Add(slow);
  Service svc(ServiceConfig{.sessions = store_.get(),
                            .providers = &providers,
                            .state_dir = dir_ / ".quorel",
                            .clock = &clock_});
  // The async policy is needed: a deferred task would not start before get(), and the wait below
  // would never end.
  auto building = std::async(std::launch::async, [&] { return svc.Stats(Context::Background()); });
  // From here on the build is known to be inside Models, so the next call surely meets a running
  // build.
  slow->entered.get_future().wait();
  // No table yet while the first build runs.
  auto refused = svc.Stats(Context::Background());
  // The second caller is turned away at once; if it waited for the build, the release below would
  // never be reached.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "stats still building");
  slow->release.set_value();
  auto built = building.get();
  ASSERT_TRUE(built.has_value()) << built.error().What();
  // Served from the kept table, as the clock has not moved; another build would call Models a
  // second time.
  EXPECT_EQ(svc.Stats(Context::Background()).value(), *built);
  // Closed here, before TearDown closes the store it shares.
  ASSERT_TRUE(svc.Close().has_value());
}

}  // namespace
}  // namespace quorel::app
