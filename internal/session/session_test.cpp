/*
 * Checks the JSON form of the session records, AssignSession and the fake store. The JSON tests
 * run in a fixture that pins the process time zone, because session times are printed with the
 * local offset; they compare whole strings, so key order, escaping and omitted keys are covered.
 * Round trips then feed the written text back to the readers, and a table of bad inputs checks the
 * error text. The last test drives the fake store in one sequence whose later steps rely on
 * earlier ones.
 */
#include "internal/session/session.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "internal/session/testing/fake_session_store.h"
#include "internal/session/testing/store_test_util.h"

namespace quorel::session {
namespace {

using testing::Msg;

base::WallTime At(std::string_view rfc3339) { return base::ParseRfc3339(rfc3339).value(); }

// TZ belongs to the whole process, so the fixture must put back what it found, or later tests in
// the same program would run in the wrong zone.
class SessionJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied into a string at once, because the setenv call below may invalidate the
    // pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "Europe/Moscow", 1);
    // Makes the C library take up the changed variable; without it local conversions may go on
    // using the earlier zone.
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // An empty optional means TZ was not set at all, which TearDown answers with unsetenv, since TZ
  // set to an empty string is a different state.
  std::optional<std::string> old_tz_;
};

TEST_F(SessionJsonTest, SessionLeavesOutEmptyOptionalKeys) {
  Session s{.id = "s1",
            .name = "n",
            .messages = {Msg("user", "a<b")},
            .model = "m",
            .mode = "auto",
            .created_at = At("2026-01-02T03:04:05Z"),
            .updated_at = At("2026-01-02T03:04:05.5Z")};
  // The less-than sign is expected as an escape, and the raw literal keeps its backslash as
  // written. Moscow is three hours ahead, so 03:04:05Z appears as 06:04:05+03:00, and the half
  // second prints as .5 without padding zeros.
  EXPECT_EQ(
      ToJson(s),
      R"({"id":"s1","name":"n","messages":[{"role":"user","content":"a\u003cb"}],)"
      R"("model":"m","mode":"auto","archived":false,)"
      R"("created_at":"2026-01-02T06:04:05+03:00","updated_at":"2026-01-02T06:04:05.5+03:00"})");
  s.parent_id = "p";
  s.archived = true;
  s.sent_len = 3;
  s.model_actual = "ma";
  s.provider_actual = "pa";
  EXPECT_EQ(
      ToJson(s),
      R"({"id":"s1","name":"n","messages":[{"role":"user","content":"a\u003cb"}],)"
      R"("model":"m","mode":"auto","parent_id":"p","archived":true,)"
      R"("created_at":"2026-01-02T06:04:05+03:00","updated_at":"2026-01-02T06:04:05.5+03:00",)"
      R"("sent_len":3,"model_actual":"ma","provider_actual":"pa"})");
  // The archived key stays in the text even when false, and the zero time is expected with a Z
  // although the pinned zone is Moscow.
  EXPECT_EQ(ToJson(Session{}),
            R"({"id":"","name":"","messages":[],"model":"","mode":"","archived":false,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(SessionJsonTest, SummaryLeavesOutEmptyOptionalKeys) {
  SessionSummary s{.id = "s1",
                   .name = "n",
                   .model = "m",
                   .mode = "plan",
                   .created_at = At("2026-01-02T03:04:05Z"),
                   .updated_at = At("2026-01-02T03:04:05Z")};
  EXPECT_EQ(ToJson(s), R"({"id":"s1","name":"n","model":"m","mode":"plan","archived":false,)"
                       R"("created_at":"2026-01-02T06:04:05+03:00",)"
                       R"("updated_at":"2026-01-02T06:04:05+03:00"})");
  s.parent_id = "p";
  s.message_count = 2;
  s.last_user_message = "hi";
  EXPECT_EQ(ToJson(s),
            R"({"id":"s1","name":"n","model":"m","mode":"plan","parent_id":"p","archived":false,)"
            R"("message_count":2,"created_at":"2026-01-02T06:04:05+03:00",)"
            R"("updated_at":"2026-01-02T06:04:05+03:00","last_user_message":"hi"})");
}

TEST_F(SessionJsonTest, UsageRecordInUtcWithOptionalCacheCounts) {
  // The time is given with a +03:00 offset so that the expected 03:04:05Z shows a real conversion
  // to UTC.
  UsageRecord r{.session_id = "s1",
                .ts = At("2026-01-02T06:04:05+03:00"),
                .model = "m",
                .input_tokens = 10,
                .output_tokens = 2,
                .source = "fact"};
  EXPECT_EQ(ToJson(r), R"({"session_id":"s1","ts":"2026-01-02T03:04:05Z","model":"m",)"
                       R"("input_tokens":10,"output_tokens":2,"source":"fact"})");
  r.cache_hit_tokens = 4;
  r.cache_miss_tokens = 6;
  EXPECT_EQ(ToJson(r), R"({"session_id":"s1","ts":"2026-01-02T03:04:05Z","model":"m",)"
                       R"("input_tokens":10,"output_tokens":2,"cache_hit_tokens":4,)"
                       R"("cache_miss_tokens":6,"source":"fact"})");
}

TEST_F(SessionJsonTest, ReadersRoundTripWhatTheWritersWrite) {
  Session s{.id = "s1",
            .name = "n",
            .messages = {Msg("user", "a<b"), Msg("assistant", "ok")},
            .model = "m",
            .mode = "plan",
            .parent_id = "p",
            .archived = true,
            .created_at = At("2026-01-02T03:04:05Z"),
            .updated_at = At("2026-01-02T03:04:05.5Z"),
            .sent_len = 2,
            .model_actual = "ma",
            .provider_actual = "pa"};
  EXPECT_EQ(SessionFromJson(nlohmann::json::parse(ToJson(s))).value(), s);
  // An all-default record exercises the omitted keys: the reader must leave those fields at the
  // same defaults.
  EXPECT_EQ(SessionFromJson(nlohmann::json::parse(ToJson(Session{}))).value(), Session{});

  SessionSummary sum{.id = "s1",
                     .name = "n",
                     .model = "m",
                     .mode = "auto",
                     .message_count = 4,
                     .created_at = At("2026-01-02T03:04:05Z"),
                     .updated_at = At("2026-01-03T03:04:05Z"),
                     .last_user_message = "hi"};
  EXPECT_EQ(SessionSummaryFromJson(nlohmann::json::parse(ToJson(sum))).value(), sum);

  UsageRecord r{.session_id = "s1",
                .ts = At("2026-01-02T03:04:05Z"),
                .model = "m",
                .input_tokens = 10,
                .output_tokens = 2,
                .cache_hit_tokens = 4,
                .cache_miss_tokens = 6,
                .source = "summary"};
  EXPECT_EQ(UsageRecordFromJson(nlohmann::json::parse(ToJson(r))).value(), r);
}

TEST_F(SessionJsonTest, ReadersRefuseWrongTypesAndBadTimes) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // Each want is matched as a substring, so where it stops after the field name the rest of the
  // message is free to change.
  const Case kCases[] = {
      {R"({"id":1})", "session: field \"id\": cannot use a number as a string"},
      {R"({"messages":{}})", "session: field \"messages\""},
      {R"({"created_at":"yesterday"})", "session: field \"created_at\""},
      {R"({"sent_len":1.5})", "session: field \"sent_len\""},
      {R"([1])", "session: cannot use an array as an object"},
  };
  for (const Case& c : kCases) {
    // Adds the input to a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.json);
    base::Result<Session> got = SessionFromJson(nlohmann::json::parse(c.json));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().What().find(c.want), std::string::npos) << got.error().What();
  }
  // A number in quotes and a word in place of a bool are refused, not converted.
  EXPECT_FALSE(UsageRecordFromJson(nlohmann::json::parse(R"({"output_tokens":"2"})")));
  EXPECT_FALSE(SessionSummaryFromJson(nlohmann::json::parse(R"({"archived":"yes"})")));
  // Unknown keys and nulls are no error.
  EXPECT_EQ(
      SessionFromJson(nlohmann::json::parse(R"({"id":"x","extra":true,"name":null})")).value().id,
      "x");
}

TEST(AssignSessionTest, EveryFieldEndsEqual) {
  const Session from{.id = "s1",
                     .name = "name",
                     .messages = {Msg("user", "hi"), Msg("assistant", "hello")},
                     .model = "m1",
                     .mode = "plan",
                     .parent_id = "p1",
                     .archived = true,
                     .created_at = At("2024-05-01T10:00:00Z"),
                     .updated_at = At("2024-05-02T10:00:00Z"),
                     .sent_len = 2,
                     .model_actual = "m2",
                     .provider_actual = "pr"};
  // The target is longer than the source and shares its first message, which covers an equal
  // message, a differing one and a surplus one that has to go.
  Session to{.id = "old", .messages = {Msg("user", "hi"), Msg("user", "gone"), Msg("user", "x")}};
  AssignSession(to, from);
  EXPECT_EQ(to, from);
}

TEST(FakeSessionStoreTest, BehavesLikeAStore) {
  const auto ctx = base::Context::Background();
  testing::FakeSessionStore store;
  SessionStore& iface = store;
  EXPECT_EQ(iface.GetSession(ctx, "s1")->name, "New Session");
  ASSERT_TRUE(iface.SaveSession(ctx, {.id = "s1", .messages = {Msg("user", "q")}, .mode = "plan"})
                  .has_value());
  ASSERT_TRUE(iface.SetRouteActual(ctx, "s1", "m", "").has_value());
  // The capability is reached from the interface, the way a caller that knows only SessionStore
  // would probe for it.
  auto* modes = dynamic_cast<SessionModeReader*>(&iface);
  ASSERT_NE(modes, nullptr);
  EXPECT_EQ(modes->SessionMode(ctx, "s1").value(), "plan");
  EXPECT_EQ(iface.ListSessions(ctx)->front().last_user_message, "q");
  EXPECT_EQ(store.Stored("s1")->model_actual, "m");
  store.FailWith(base::Error("disk full"));
  EXPECT_EQ(iface.SaveSession(ctx, {.id = "s2"}).error().What(), "disk full");
  store.ClearFailure();
  ASSERT_TRUE(iface.DeleteSession(ctx, "s1").has_value());
  EXPECT_FALSE(store.Stored("s1").has_value());
  // Only the save of s1 counts: the one for s2 ended in the injected failure.
  EXPECT_EQ(store.SaveCount(), 1);
}

}  // namespace
}  // namespace quorel::session
