/*
 * Tests the path from a turn's stream to the page: the merging of deltas, the end of a turn, usage
 * and cost, replay, tracing, and the permission and question round trips. Page stands in for the
 * window: its Sink is set as the emitter of a ChatEvents, and tests block in WaitFor until the
 * bridge's or their own threads have delivered an event. Streams are channels, mostly filled
 * before the turn starts so that timing does not decide the outcome. Page keeps what it receives,
 * so a test that runs several turns on one page asks for the nth event of a type. Replay and trace
 * tests use a fake clock instead of sleeping.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/chat/chat_events.h"
#include "desktop/chat/round_trips.h"
#include "desktop/chat/stored_usage.h"
#include "desktop/chat/turn_bridge.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/trace/writer.h"

namespace quorel::desktop {
namespace {

using nlohmann::json;

// Collects what reaches the page; waits for an event by type.
class Page {
 public:
  // The returned emitter holds a plain pointer to this Page, so the Page must live until the last
  // event is sent or another emitter is set.
  Emitter Sink() {
    return [this](const WireEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  std::vector<json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Returns the nth event of `type` counted from the page's first event, whether it came before or
  // after the call. On timeout it returns a null json, so a test of absence passes a short timeout
  // and checks is_null().
  json WaitFor(const std::string& type, int nth = 1, int timeout_ms = 10000) {
    std::unique_lock lock(mu_);
    json found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      // The predicate runs again at each wake-up and scans from the start, so the count must begin
      // at zero each time.
      int seen = 0;
      for (const auto& e : events_) {
        if (e.value("type", "") == type && ++seen == nth) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.value("type", ""));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// Sets the text twice: in delta_text, and in the wire event within the item.
TurnItem Delta(const std::string& text) {
  TurnItem item;
  item.delta_text = text;
  item.events.push_back(json{{"type", "delta"}, {"delta", text}});
  return item;
}

TurnItem Event(const std::string& type) {
  TurnItem item;
  item.events.push_back(json{{"type", type}});
  return item;
}

// A turn's items: one usage report, then the end.
std::shared_ptr<base::Chan<TurnItem>> UsageOnly(int64_t input, int64_t output) {
  auto chan = std::make_shared<base::Chan<TurnItem>>(8);
  TurnItem usage = Event("usage");
  usage.input_tokens = input;
  usage.output_tokens = output;
  // EXPECT, since an ASSERT can only be used in a function returning void and this one returns the
  // channel.
  EXPECT_TRUE(chan->TrySend(usage));
  chan->Close();
  return chan;
}

class TurnBridgeTest : public ::testing::Test {
 protected:
  TurnBridgeTest() : trips_(events_), turns_(events_, trips_) { events_.SetEmitter(page_.Sink()); }

  // Starts a turn whose stream is `chan`.
  void StartTurn(const std::string& sid, std::shared_ptr<base::Chan<TurnItem>> chan) {
    // The callback opens the stream and returns the function that reads the next item. Both
    // lambdas own the channel through the shared_ptr, so it lives as long as the bridge may read
    // from it.
    base::Result<> r =
        turns_.Start(sid, "m1", [chan](const base::Context&) -> base::Result<NextItem> {
          return NextItem([chan](const base::Context& ctx) { return chan->Recv(ctx); });
        });
    // An ASSERT in a helper leaves only the helper: the test body goes on after a failed start.
    ASSERT_TRUE(r) << r.error().What();
  }

  // The order of the members matters: they are destroyed in reverse, so the bridge goes before the
  // trips and events it refers to, and the page that the sink points at goes last.
  Page page_;
  ChatEvents events_;
  RoundTrips trips_;
  TurnBridge turns_;
};

TEST_F(TurnBridgeTest, DeltasWithinOneTickArriveMergedAndNeverAfterALaterEvent) {
  auto chan = std::make_shared<base::Chan<TurnItem>>(64);
  // Queued before the turn starts, so all arrive within the first tick.
  ASSERT_TRUE(chan->TrySend(Delta("a")));
  ASSERT_TRUE(chan->TrySend(Delta("b")));
  ASSERT_TRUE(chan->TrySend(Event("tool_run")));
  ASSERT_TRUE(chan->TrySend(Delta("c")));
  ASSERT_TRUE(chan->TrySend(Delta("d")));
  StartTurn("s1", chan);
  // Waits for the second merged delta while the stream is still open, which shows that the text
  // goes out by the tick and not only when the turn ends.
  ASSERT_FALSE(page_.WaitFor("delta", 2).is_null());
  chan->Close();
  json done = page_.WaitFor("done");
  ASSERT_FALSE(done.is_null());
  // Four deltas arrive as two: "a" and "b" are sent before "tool_run" and "c" and "d" after it, so
  // merging does not carry text across another event. "thinking" comes from the bridge, since the
  // stream holds none.
  EXPECT_EQ(page_.Types(),
            (std::vector<std::string>{"thinking", "delta", "tool_run", "delta", "done"}));
  auto events = page_.Events();
  EXPECT_EQ(events[1]["delta"], "ab");
  // The queued item had no session id: the bridge adds it.
  EXPECT_EQ(events[2]["session_id"], "s1");
  EXPECT_EQ(events[3]["delta"], "cd");
  EXPECT_EQ(done["content"], "abcd");
  EXPECT_EQ(done["session_id"], "s1");
}

TEST_F(TurnBridgeTest, ExactlyOneDonePerTurn) {
  auto chan = std::make_shared<base::Chan<TurnItem>>(64);
  ASSERT_TRUE(chan->TrySend(Delta("x")));
  // The stream holds two "done" results with a notice between them. The notice must still reach
  // the page, but the page may see only one end of the turn.
  ASSERT_TRUE(chan->TrySend(Event("done")));
  ASSERT_TRUE(chan->TrySend(Event("notice")));
  ASSERT_TRUE(chan->TrySend(Event("done")));
  chan->Close();
  StartTurn("s1", chan);
  ASSERT_FALSE(page_.WaitFor("notice").is_null());
  // Closed before counting, so that a second "done" still under way would be counted too.
  turns_.Close();
  int dones = 0;
  for (const auto& t : page_.Types()) dones += t == "done";
  EXPECT_EQ(dones, 1);

  // A stream that closes without a done result still ends with one.
  Page other;
  events_.SetEmitter(other.Sink());
  TurnBridge second(events_, trips_);
  auto quiet = std::make_shared<base::Chan<TurnItem>>(4);
  // Closed while empty, so the first read already finds the end of the stream.
  quiet->Close();
  ASSERT_TRUE(second.Start("s2", "", [quiet](const base::Context&) -> base::Result<NextItem> {
    return NextItem([quiet](const base::Context& ctx) { return quiet->Recv(ctx); });
  }));
  EXPECT_FALSE(other.WaitFor("done").is_null());
}

TEST_F(TurnBridgeTest, TheDoneCarriesTheTimeTheServiceKeptWithTheAnswer) {
  auto chan = std::make_shared<base::Chan<TurnItem>>(4);
  TurnItem done;
  // The stream's own "done" brings elapsed_ms, and the page must see that figure and not one
  // measured by the bridge.
  done.events.push_back(json{{"type", "done"}, {"elapsed_ms", 4321}});
  ASSERT_TRUE(chan->TrySend(done));
  chan->Close();
  StartTurn("s1", chan);
  json shown = page_.WaitFor("done");
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["elapsed_ms"], 4321);
}

TEST_F(TurnBridgeTest, KillEndsTheTurnWithEmptyContentAndFullReasoning) {
  auto chan = std::make_shared<base::Chan<TurnItem>>(64);
  TurnItem thinking = Event("thinking_delta");
  thinking.thinking_text = "hmm";
  ASSERT_TRUE(chan->TrySend(thinking));
  ASSERT_TRUE(chan->TrySend(Delta("partial")));
  // Start runs the callback before it returns, so seen_ctx holds the turn's context from then on;
  // the background context is only a starting value.
  base::Context seen_ctx = base::Context::Background();
  ASSERT_TRUE(turns_.Start("s1", "", [&](const base::Context& ctx) -> base::Result<NextItem> {
    seen_ctx = ctx;
    // The turn's context carries the two callbacks of the page's round trips.
    EXPECT_NE(permissions::GetPermissionCheckArgs(ctx), nullptr);
    EXPECT_NE(question::GetAsker(ctx), nullptr);
    return NextItem([chan](const base::Context& c) { return chan->Recv(c); });
  }));
  // The reasoning must have been read before the cancel, or "done" would have nothing to carry.
  ASSERT_FALSE(page_.WaitFor("thinking_delta").is_null());
  EXPECT_TRUE(turns_.Running("s1"));
  turns_.Cancel("s1");
  // Checked right after Cancel: the context ends within the call, not at some later read.
  EXPECT_TRUE(seen_ctx.Done());
  chan->Close();  // the service ends the cancelled turn
  json done = page_.WaitFor("done");
  // A cancelled turn drops its answer, here "partial", but keeps its reasoning.
  EXPECT_EQ(done["content"], "");
  EXPECT_EQ(done["reasoning"], "hmm");
}

TEST_F(TurnBridgeTest, AForkMovesTheTurnToTheChildAndTheParentStillReachesIt) {
  auto chan = std::make_shared<base::Chan<TurnItem>>(64);
  TurnItem fork = Event("session_forked");
  // One item carries both the fork and usage. The 15 tokens (10 + 5) must be counted for the
  // child, so the move comes before the count.
  fork.fork_session_id = "child";
  fork.input_tokens = 10;
  fork.output_tokens = 5;
  ASSERT_TRUE(chan->TrySend(fork));
  StartTurn("parent", chan);
  json forked = page_.WaitFor("session_forked");
  EXPECT_EQ(forked["session_id"], "child");
  json stats = page_.WaitFor("session_stats");
  EXPECT_EQ(stats["usage"]["total_tokens"], 15);
  EXPECT_FALSE(stats.contains("model"));  // reset by the fork
  EXPECT_TRUE(turns_.Running("child"));
  // Cancels by the old id: a caller that has not yet heard of the fork can still stop the turn.
  turns_.Cancel("parent");
  chan->Close();
  EXPECT_EQ(page_.WaitFor("done")["session_id"], "child");
  turns_.Close();  // the reader has recorded everything
  // Both ids replay the same record: thinking, session_forked, session_stats, done.
  EXPECT_EQ(events_.ResumeTurn("parent"), 4);
  EXPECT_EQ(events_.ResumeTurn("child"), 4);
}

TEST_F(TurnBridgeTest, AFailedStartDropsTheRecordAndReturnsTheError) {
  base::Result<> r = turns_.Start("s1", "", [](const base::Context&) -> base::Result<NextItem> {
    return base::Error("session not found");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "session not found");
  // "thinking" goes out before the callback is run, so it has reached the page by the time the
  // start fails. No "done" follows: the caller learns of the failure from the returned error.
  EXPECT_EQ(page_.Types(), std::vector<std::string>{"thinking"});
  EXPECT_FALSE(turns_.Running("s1"));
  // Without dropping the record, a page could pick up a turn that never ran.
  EXPECT_EQ(events_.ResumeTurn("s1"), 0);
}

// Each session counts only its own usage; each frame also carries its turn's share.
TEST_F(TurnBridgeTest, SessionStatsCountTheSessionsOwnUsageAndTheTurnsShare) {
  // Prices are per million tokens, input first and output second.
  turns_.SetPricing({.price = [](const std::string&) -> std::optional<std::pair<double, double>> {
    return std::pair{1.0, 2.0};
  }});
  // The page collects the events of all sessions, so `nth` is the number of the turn within the
  // test, not within its session.
  auto run = [&](const std::string& sid, int64_t input, int64_t output, int nth) {
    StartTurn(sid, UsageOnly(input, output));
    page_.WaitFor("done", nth);
    return page_.WaitFor("session_stats", nth);
  };
  (void)run("s1", 7000, 1000, 1);
  const json other = run("s2", 900, 140, 2);
  EXPECT_EQ(other["session_id"], "s2");
  EXPECT_EQ(other["usage"]["total_tokens"], 1040);
  EXPECT_EQ(other["turn"]["usage"]["total_tokens"], 1040);
  // 900 input tokens at 1.0 and 140 output tokens at 2.0 per million: 0.0009 + 0.00028 = 0.00118.
  EXPECT_NEAR(other["cost"]["total_cost"].get<double>(), 0.00118, 1e-12);

  const json again = run("s1", 100, 10, 3);
  // The session total goes on from its first turn (7000 + 100), untouched by the s2 turn in
  // between, while "turn" holds only the 100 and 10 of this one.
  EXPECT_EQ(again["usage"]["input_tokens"], 7100);
  EXPECT_EQ(again["usage"]["output_tokens"], 1010);
  EXPECT_EQ(again["turn"]["usage"]["input_tokens"], 100);
  EXPECT_EQ(again["turn"]["usage"]["output_tokens"], 10);
  EXPECT_NEAR(again["turn"]["cost"]["total_cost"].get<double>(), 0.00012, 1e-12);
}

// One run of the program: the page, the bridge and the store it reads the
// recorded usage from. The agent writes a turn's usage to the store once the
// turn has started; here that is before the bridge sees the item.
struct ProgramRun {
  // Members are built in the order they are declared, so the store is open before StoredUsageOf
  // takes it, and the page exists before its sink is handed out.
  explicit ProgramRun(const std::filesystem::path& db)
      : store(session::NewStore(base::Context::Background(), db).value()),
        trips(events),
        turns(events, trips) {
    events.SetEmitter(page.Sink());
    turns.SetPricing({.price = [](const std::string&) -> std::optional<std::pair<double, double>> {
                        return std::pair{1.0, 2.0};
                      },
                      .stored = StoredUsageOf(*store)});
  }
  ~ProgramRun() {
    // The bridge reads stored usage from the store, so its turns must end before the store closes.
    turns.Close();
    (void)store->Close();
  }

  void Record(const std::string& sid, int64_t input, int64_t output, std::string_view source) {
    session::UsageRecord r{.session_id = sid,
                           .ts = base::SystemClock::Get().Now(),
                           .model = "m1",
                           .input_tokens = input,
                           .output_tokens = output,
                           .source = std::string(source)};
    ASSERT_TRUE(store->AddUsage(base::Context::Background(), r));
  }

  json Turn(const std::string& sid, int64_t input, int64_t output) {
    auto chan = UsageOnly(input, output);
    // sid, input and output are taken by reference, which holds because Start runs this callback
    // before it returns. The channel is copied because the inner reader lives on with the turn.
    EXPECT_TRUE(turns.Start(sid, "m1", [&, chan](const base::Context&) -> base::Result<NextItem> {
      // The store has this turn's usage before the bridge reads the item, so a bridge that added
      // the stored sum at that point would count the turn twice.
      Record(sid, input, output, session::kUsageSourceFact);
      return NextItem([chan](const base::Context& ctx) { return chan->Recv(ctx); });
    }));
    // Each run has its own page, so the count starts again from zero with each ProgramRun.
    ++turns_started;
    page.WaitFor("done", turns_started);
    return page.WaitFor("session_stats", turns_started);
  }

  std::unique_ptr<session::SqliteSessionStore> store;
  Page page;
  ChatEvents events;
  RoundTrips trips;
  TurnBridge turns;
  int turns_started = 0;
};

// After a restart a session's spend goes on from what the store recorded for
// it, not from zero; its side calls and other sessions do not count.
TEST(TurnBridgeRestartTest, SessionStatsGoOnFromTheStoredUsageAfterARestart) {
  base::testing::TempDir dir;
  {
    // The inner scope ends the first run, closing its store, before the second opens the same
    // file.
    ProgramRun first(dir / "quorel.db");
    EXPECT_EQ(first.Turn("s1", 900, 140)["usage"]["total_tokens"], 1040);
    // Neither of these two records may show up later: one is a side call of s1, the other belongs
    // to another session.
    first.Record("s1", 300, 30, session::kUsageSourceSummary);
    first.Record("s2", 5000, 500, session::kUsageSourceFact);
  }
  ProgramRun second(dir / "quorel.db");
  const json stats = second.Turn("s1", 1000, 60);
  // 900 + 1000 input and 140 + 60 output tokens. Counting the summary record as well would give
  // 2200 and 230.
  EXPECT_EQ(stats["usage"], (json{{"input_tokens", 1900}, {"output_tokens", 200}, {"total_tokens", 2100}}));
  // 1900 input tokens at 1.0 and 200 output tokens at 2.0 per million come to 0.0019 + 0.0004 =
  // 0.0023.
  EXPECT_NEAR(stats["cost"]["total_cost"].get<double>(), 0.0023, 1e-12);
  EXPECT_EQ(stats["turn"]["usage"]["total_tokens"], 1060);
  // The next turn of this run adds its own usage once, though the store holds it too.
  EXPECT_EQ(second.Turn("s1", 10, 5)["usage"]["total_tokens"], 2115);
  // A session new to the store starts at its first turn.
  EXPECT_EQ(second.Turn("s3", 20, 2)["usage"]["total_tokens"], 22);
}

TEST_F(TurnBridgeTest, ATurnWithoutASessionIdIsRefusedBeforeAnythingStarts) {
  // An id of spaces alone is refused just like an empty one.
  for (const std::string sid : {"", "  "}) {
    SCOPED_TRACE("'" + sid + "'");
    bool started = false;
    base::Result<> r =
        turns_.Start(sid, "", [&started](const base::Context&) -> base::Result<NextItem> {
          started = true;
          return base::Error("unreachable");
        });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kInvalidArgument));
    EXPECT_FALSE(started);
    // Not even "thinking" is sent, unlike a start that fails in its callback: the id is checked
    // before anything else happens.
    EXPECT_TRUE(page_.Events().empty());
    EXPECT_FALSE(turns_.Running(sid));
  }
}

TEST_F(TurnBridgeTest, UsageIsCostedWithCacheHitsAtAThirtiethOfTheInputPrice) {
  turns_.SetPricing({.price = [](const std::string&) -> std::optional<std::pair<double, double>> {
                       return std::pair{0.3, 1.2};
                     },
                     .limits =
                         [] {
                           return std::pair<int64_t, double>{0, 0};
                         }});
  auto chan = std::make_shared<base::Chan<TurnItem>>(64);
  TurnItem usage = Event("usage");
  usage.input_tokens = 2'000'000;
  // The cache hits are part of the 2,000,000 input tokens, not on top of them.
  usage.cache_hit_tokens = 1'000'000;
  usage.output_tokens = 1'000'000;
  ASSERT_TRUE(chan->TrySend(usage));
  ASSERT_TRUE(chan->TrySend(Event("usage")));  // no tokens: no stats
  chan->Close();
  StartTurn("s1", chan);
  page_.WaitFor("done");
  json stats = page_.WaitFor("session_stats");
  // The 1,000,000 tokens that missed the cache cost 0.3, and the 1,000,000 hits cost 0.3 / 30 =
  // 0.01.
  EXPECT_NEAR(stats["cost"]["input_cost"].get<double>(), 0.31, 1e-9);
  EXPECT_NEAR(stats["cost"]["output_cost"].get<double>(), 1.2, 1e-9);
  EXPECT_NEAR(stats["cost"]["total_cost"].get<double>(), 1.51, 1e-9);
  EXPECT_EQ(stats["model"], "m1");
  // Both limits are zero, which means none is set, so the key is left out altogether.
  EXPECT_FALSE(stats.contains("limits"));
  // "done" has arrived by now, so a short wait is enough to show that the usage item without
  // tokens brought no second frame.
  EXPECT_TRUE(page_.WaitFor("session_stats", 2, 200).is_null());
}

TEST_F(TurnBridgeTest, LimitsCarryBothFiguresWheneverEitherIsSet) {
  struct Case {
    int64_t tokens;
    double cost;
  };
  int turn = 0;
  for (const Case& c : {Case{0, 2.5}, Case{1000, 0}, Case{1000, 2.5}}) {
    SCOPED_TRACE(::testing::Message() << c.tokens << " tokens, $" << c.cost);
    // Set again for each case on the same bridge. The limits callback copies `c` because the
    // bridge keeps the callback after the loop's values are gone.
    turns_.SetPricing(
        {.price = [](const std::string&) -> std::optional<std::pair<double, double>> {
           return std::pair{0.3, 1.2};
         },
         .limits = [c] { return std::pair<int64_t, double>{c.tokens, c.cost}; }});
    auto chan = std::make_shared<base::Chan<TurnItem>>(8);
    TurnItem usage = Event("usage");
    usage.input_tokens = 10;
    usage.output_tokens = 5;
    ASSERT_TRUE(chan->TrySend(usage));
    chan->Close();
    ++turn;
    StartTurn("s1", chan);
    page_.WaitFor("done", turn);
    json stats = page_.WaitFor("session_stats", turn);
    // With 0 and 2.5 the frame still holds token_limit 0: an unset figure is sent as zero beside
    // the set one.
    EXPECT_EQ(stats["limits"], (json{{"token_limit", c.tokens}, {"cost_limit", c.cost}}));
  }
}

class ReplayTest : public ::testing::Test {
 protected:
  // events_ keeps a reference to clock_, which is therefore declared before it and outlives it.
  ReplayTest() : events_(clock_) { events_.SetEmitter(page_.Sink()); }
  base::testing::FakeClock clock_;
  Page page_;
  ChatEvents events_;
};

TEST_F(ReplayTest, TheRingKeepsTheNewest2048AndReportsTheCut) {
  events_.Replays().Begin("s1");
  // Sends 2100 deltas numbered 0 to 2099, 52 more than the ring holds, so 0 to 51 are dropped and
  // 52 is the oldest kept.
  for (int i = 0; i < 2048 + 52; ++i) {
    json e = MakeEvent("delta", "s1");
    e["delta"] = std::to_string(i);
    events_.Emit(e);
  }
  Page replay;
  // A fresh page sees only the replay, not the 2100 live events.
  events_.SetEmitter(replay.Sink());
  EXPECT_EQ(events_.ResumeTurn("s1"), 2049);
  auto got = replay.Events();
  // One more than the returned 2049, which leaves out "pickup": that event, 2048 deltas and the
  // notice.
  ASSERT_EQ(got.size(), 2050u);
  EXPECT_EQ(got.front()["type"], "pickup");
  EXPECT_EQ(got[1]["delta"], "52");
  EXPECT_EQ(got[2048]["delta"], "2099");
  EXPECT_EQ(got.back()["code"], "pickup_truncated");
  EXPECT_FALSE(got.back().contains("session_id"));
}

TEST_F(ReplayTest, AFinishedTurnIsReplayableForThirtySeconds) {
  events_.Replays().Begin("s1");
  events_.Emit(MakeEvent("done", "s1"));
  events_.Replays().Finish("s1");
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(events_.ResumeTurn("s1"), 1);
  // Now 31 seconds after Finish. The pickup at 29 seconds did not extend the record's life.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(events_.ResumeTurn("s1"), 0);
  // The expired record is gone from the book, not merely hidden from ResumeTurn.
  EXPECT_EQ(events_.Replays().Size(), 0u);
  EXPECT_EQ(events_.ResumeTurn(""), 0);
}

TEST_F(ReplayTest, ANewTurnSweepsExpiredRecordsButNotRunningOnes) {
  events_.Replays().Begin("b");
  events_.Replays().Begin("c");
  events_.Emit(MakeEvent("done", "c"));
  events_.Replays().Finish("c");
  clock_.Advance(std::chrono::seconds(31));
  // Begin does the sweeping. Expiry counts from Finish, so c goes after 31 seconds, while b, never
  // finished, stays however old it is.
  events_.Replays().Begin("a");
  EXPECT_EQ(events_.Replays().Size(), 2u);  // a and the running b
  EXPECT_EQ(events_.ResumeTurn("c"), 0);
}

// Another page asks for the replay the moment the first page got "done": the
// replay holds "done" too, or that page would wait for a turn end that never
// comes. The asking thread is given a moment to overtake the recording.
TEST_F(ReplayTest, AReplayHoldsEveryEventAPageWasAlreadySent) {
  events_.Replays().Begin("s1");
  events_.Emit(MakeEvent("thinking", "s1"));
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, resumed = false;
  int replayed = -1;
  std::thread other;
  events_.SetEmitter([&](const WireEvent& e) {
    std::unique_lock lock(mu);
    // The replay runs through this same emitter and sends "done" again; `asked` keeps that one
    // from starting another thread.
    if (e["type"] != "done" || asked) return;
    asked = true;
    other = std::thread([&] {
      const int n = events_.ResumeTurn("s1");
      std::lock_guard done(mu);
      replayed = n;
      resumed = true;
      cv.notify_all();
    });
    // The wait is expected to time out: Emit holds the order lock while the emitter runs, so
    // ResumeTurn cannot finish until "done" is recorded. Without that lock the other thread would
    // get through here and replay only "thinking". Waiting also lets go of `mu`, which the other
    // thread needs.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return resumed; });
  });
  events_.Emit(MakeEvent("done", "s1"));
  // The join comes before the check, since the replay may still be running when Emit returns.
  other.join();
  EXPECT_EQ(replayed, 2);  // "thinking" and "done"
}

TEST_F(ReplayTest, TraceSumsDeltasPerSecondAndFlushesBeforeOtherEvents) {
  trace::Writer writer;
  events_.SetTraceWriter(&writer);
  clock_.Advance(std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) {
    json e = MakeEvent("delta", "s1");
    e["delta"] = "xy";
    events_.Emit(e);
    clock_.Advance(std::chrono::milliseconds(60));
  }
  events_.Emit(MakeEvent("tool_run", "s1"));
  json b = MakeEvent("delta", "s2");
  b["delta"] = "z";
  events_.Emit(b);
  // The writer is local and dies before the fixture's events_, so it must be taken out first.
  events_.SetTraceWriter(nullptr);
  auto records = writer.Recent("", 20);
  ASSERT_EQ(records.size(), 4u);
  // The first delta has no earlier summary to wait for and is written at once.
  EXPECT_EQ(records[0].data["frames"], 1);
  // The deltas at 60 and 120 ms fall within the one-second window and are held until "tool_run"
  // pushes them out: 2 frames of 2 bytes each.
  EXPECT_EQ(records[1].data["frames"], 2);
  EXPECT_EQ(records[1].data["bytes"], 4);
  EXPECT_EQ(records[2].data["wire_type"], "tool_run");
  EXPECT_EQ(records[3].session_id, "s2");
  // Only 180 ms have passed since the last summary, but a change of session starts a new window,
  // so this delta is written at once.
  EXPECT_EQ(records[3].data["frames"], 1);
}

// The agent lets go of a session's trace file when its turn ends, but the
// page's last frames are traced after that: "done" lets go of it again, or a
// program running one session after another holds a file open for each.
TEST_F(ReplayTest, TheTurnsLastFrameLeavesNoTraceFileOpen) {
  base::testing::TempDir dir;
  trace::Writer writer({.dir = dir.path()});
  events_.SetTraceWriter(&writer);
  for (const std::string sid : {"s1", "s2", "s3"}) {
    events_.Emit(MakeEvent("tool_run", sid));
    // Stays at 1 in each round only because the previous session's "done" released its file.
    EXPECT_EQ(writer.OpenFiles(), 1u);
    events_.Emit(MakeEvent("done", sid));
    EXPECT_EQ(writer.OpenFiles(), 0u) << sid;
  }
  events_.SetTraceWriter(nullptr);
  // Releasing closes the file but leaves it on disk.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "s3.jsonl"));
}

class RoundTripsTest : public ::testing::Test {
 protected:
  RoundTripsTest() : trips_(events_) { events_.SetEmitter(page_.Sink()); }
  Page page_;
  ChatEvents events_;
  RoundTrips trips_;
};

TEST_F(RoundTripsTest, PermissionAnswersAndTheirEdits) {
  struct Case {
    bool approved, modified;
    std::string text;
    bool want_allowed;
    std::string want_args;
  };
  // The rows are: approved without edits, so the text is ignored; approved with blank edits, which
  // count as none; approved with real edits, passed on unchanged with their outer spaces; and
  // denied, where the edits are dropped.
  const Case cases[] = {
      {true, false, R"({"x":1})", true, ""},
      {true, true, "   ", true, ""},
      {true, true, R"( {"x":2} )", true, R"( {"x":2} )"},
      {false, true, R"({"x":3})", false, ""},
  };
  auto check = trips_.PermissionCallback("s1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new page for each case, or WaitFor would find the request of an earlier case and answer an
    // id already settled.
    Page page;
    events_.SetEmitter(page.Sink());
    // The check blocks its caller until an answer comes, so the answer has to be given from
    // another thread.
    std::thread answer([&] {
      json req = page.WaitFor("perm_request");
      EXPECT_EQ(req["session_id"], "s1");
      EXPECT_EQ(req["tool"], "write_file");
      EXPECT_TRUE(trips_.ResolvePermission(req["id"], c.approved, c.modified, c.text));
    });
    auto d = check(base::Context::Background(),
                   {.tool = "write_file", .args = "{}", .mode = "ask", .external = false});
    // Joined before the ASSERT: leaving the test with a joinable thread would terminate the
    // program.
    answer.join();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->allowed, c.want_allowed);
    EXPECT_EQ(d->edited_args, c.want_args);
  }
  EXPECT_EQ(trips_.PendingPermissions(), 0u);
}

TEST_F(RoundTripsTest, UnansweredPermissionIsDeniedAndALateAnswerIsRefused) {
  trips_.SetPermissionTimeout(std::chrono::milliseconds(50));
  auto d = trips_.PermissionCallback("s1")(
      base::Context::Background(),
      {.tool = "shell", .args = "{}", .mode = "ask", .external = false});
  // Running out of time is a denial, not an error: the result holds a decision.
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->allowed);
  EXPECT_EQ(trips_.PendingPermissions(), 0u);
  const std::string id = page_.WaitFor("perm_request")["id"];
  base::Result<> late = trips_.ResolvePermission(id, true, false, "");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "запрос разрешения \"" + id + "\" не найден");
  // A late answer also tells the page that its window is out of date, besides returning the error.
  json notice = page_.WaitFor("notice");
  EXPECT_EQ(notice["code"], "perm_window_closed");
  EXPECT_FALSE(notice.contains("session_id"));
}

TEST_F(RoundTripsTest, BypassAsksNobody) {
  // The session's mode wins over the "ask" in the request itself.
  trips_.SetSessionMode([](const std::string&) { return std::string("bypass"); });
  auto d = trips_.PermissionCallback("s1")(
      base::Context::Background(),
      {.tool = "shell", .args = "{}", .mode = "ask", .external = false});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->allowed);
  EXPECT_TRUE(page_.Events().empty());
}

TEST_F(RoundTripsTest, QuestionsAnsweredDeclinedTimedOutAndCancelled) {
  auto ask = trips_.QuestionAsker("s1");
  question::Request q{.question = "Which?",
                      .options = {"a", "b"},
                      .default_answer = "a",
                      .timeout = std::chrono::milliseconds(60)};
  // Timed out: the default, announced to the page.
  auto timed_out = ask(base::Context::Background(), q);
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->timed_out);
  EXPECT_EQ(timed_out->text, "a");
  json answer = page_.WaitFor("question_answer");
  EXPECT_EQ(answer["question"]["timed_out"], true);
  EXPECT_EQ(answer["question"]["text"], "a");

  // Declined: the tool gets no text, the page sees its own text echoed.
  q.timeout = std::chrono::seconds(300);
  std::thread decline([&] {
    // Waits for the second request, since the page still holds the one that timed out.
    json req = page_.WaitFor("question_request", 2);
    EXPECT_EQ(req["question"]["timeout_s"], 300);
    EXPECT_TRUE(trips_.ResolveQuestion(req["id"], "no way", true));
  });
  auto declined = ask(base::Context::Background(), q);
  decline.join();
  ASSERT_TRUE(declined);
  EXPECT_TRUE(declined->declined);
  // The tool must not take a refusal's text for an answer, so it gets none.
  EXPECT_EQ(declined->text, "");
  EXPECT_EQ(page_.WaitFor("question_answer", 2)["question"]["text"], "no way");

  // Cancelled: the context's error, no answer event.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread killer([&] {
    // Cancels only once the question has reached the page, so the wait itself is interrupted and
    // not the start of it.
    page_.WaitFor("question_request", 3);
    cancel();
  });
  auto cancelled = ask(ctx, q);
  killer.join();
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(page_.WaitFor("question_answer", 3, 200).is_null());
  // An id that is not pending is refused, and the page gets a notice to close its window.
  EXPECT_FALSE(trips_.ResolveQuestion("nope", "", false));
  EXPECT_EQ(page_.WaitFor("notice")["code"], "question_window_closed");
}

}  // namespace
}  // namespace quorel::desktop
