// The team chat's sync service as the composition root runs it: a real
// workspace with the team chat's manifest, the program's store and identity,
// a second user with a store of his own, and the test relay on loopback. A
// message sent through the program's actions leaves on the wake, a push of
// the other user reaches the process hub, and shutdown leaves no thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/app/build.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/provider/testing/fake_chat_service.h"
#include "internal/relay/client.h"
#include "internal/relay/testing/test_relay.h"
#include "internal/secrets/secret_box.h"
#include "internal/teamchat/actions.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamsync/sync_service.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::app {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::testing::TempDir;
using teamsync::testing::AwaitNotice;
using teamsync::testing::Eventually;
using teamsync::testing::Peer;
using testing::ScopedEnv;

// Threads of this process.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

int CountFrames(relay::testing::TestRelay& relay, std::string_view type) {
  return relay.CountFrames(type).value();
}

using teamchat::testing::MemberOf;

class TeamChatSyncBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Clean();
    env_.Set("XDG_CONFIG_HOME", (user_ / "config").string());
    env_.Set("QUOREL_TRUST_WORKSPACE_CONFIG", "1");
    ws_.Write(
        ".quorel/config.json",
        nlohmann::json{
            {"providers", {{{"base_url", model_.BaseURL()}, {"api_key", "k"}, {"model", "m1"}}}}}
            .dump());
    ws_.Write("teamchat/plugin.json", R"({"id":"team-chat","name":"Чат команды/друзей"})");
    auto relay = relay::testing::TestRelay::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().What();
    relay_ = std::move(*relay);
    bob_ = std::make_unique<Peer>("Bob");
  }
  void TearDown() override {
    if (built_) built_->Close();
  }

  // Builds the program's graph as the desktop shell does: under a background
  // context that shutdown cancels. Timer passes are an hour apart, so every
  // pass here comes from a wake.
  void Start(bool team_chat = true) {
    auto built = Build(background_, BuildConfig{.db_path = (user_ / "quorel.db").string(),
                                                .workspace = ws_.path().string(),
                                                .ollama_tags_url = "http://127.0.0.1:1/api/tags",
                                                .secret_box = &box_,
                                                .teamchat_sync_interval = 1h});
    ASSERT_TRUE(built.has_value()) << built.error().What();
    built_ = std::move(*built);
    if (!team_chat) return;
    ASSERT_NE(built_->teamchat(), nullptr);
    ASSERT_NE(built_->teamchat_sync(), nullptr);
  }

  // The program's user owns a room on the relay; Bob joined it. Both stores
  // know the room and both members and trust the other's key.
  teamproto::Room ShareRoom() {
    teamchat::Store& mine = *built_->teamchat();
    // The program's identity, read back from its store.
    auto me = teamchat::Crypto::New(mine);
    EXPECT_TRUE(me.has_value());
    teamproto::Room room;
    room.id = "a1b2c3d4e5f60718";
    room.name = "Team";
    room.relay_url = relay_->ws_url();
    room.created_at = 1700000000000;
    room.policy.assistant_read = "mentions_only";
    const Context ctx = Context::Background();
    const std::string secret = "invite-secret";
    auto reg = relay::RegisterRoomOnRelay(ctx, room.relay_url, room.id, room.name, **me,
                                          room.policy, secret, "Alice");
    EXPECT_TRUE(reg.has_value()) << reg.error().What();
    auto joined = relay::JoinRoom(ctx, room.relay_url, room.id, secret, *bob_->crypto, "Bob");
    EXPECT_TRUE(joined.has_value()) << joined.error().What();
    for (teamchat::Store* st : {&mine, &*bob_->store}) {
      EXPECT_TRUE(st->SaveRoom(room).has_value());
      EXPECT_TRUE(st->SaveMember(room.id, MemberOf(**me, room.id, "Alice", "owner")).has_value());
      EXPECT_TRUE(st->SaveMember(room.id, bob_->AsMember(room.id)).has_value());
    }
    EXPECT_TRUE(mine.SetPinAccepted(room.id, bob_->uid(), true).has_value());
    EXPECT_TRUE(bob_->store->SetPinAccepted(room.id, (*me)->UserID(), true).has_value());
    return room;
  }

  ScopedEnv env_;
  TempDir ws_;
  TempDir user_;
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  provider::testing::FakeChatService model_;
  std::unique_ptr<relay::testing::TestRelay> relay_;
  std::unique_ptr<Peer> bob_;
  std::pair<Context, base::CancelFunc> bg_ = base::WithCancel(Context::Background());
  Context& background_ = bg_.first;
  std::unique_ptr<Built> built_;
};

TEST_F(TeamChatSyncBuildTest, SentMessageLeavesOnTheWakeAndAPushReachesTheHub) {
  const size_t threads_before = Threads();
  Start();
  teamsync::SyncService& sync = *built_->teamchat_sync();
  // The start-up pass (no rooms yet).
  ASSERT_TRUE(Eventually([&] { return sync.Passes() >= 1; }));
  const teamproto::Room room = ShareRoom();
  teamchat::Store& mine = *built_->teamchat();

  // Sent through the program's signals: the wake reaches the service, whose
  // pass posts the item and opens the room's push listener.
  auto sent = teamchat::SendMessage(mine, teamchat::HubSignals(), room.id, "через проводку");
  ASSERT_TRUE(sent.has_value()) << sent.error().What();
  ASSERT_TRUE(Eventually([&] { return mine.OpenOutboxByRoom(room.id).value().empty(); }));
  EXPECT_EQ(CountFrames(*relay_, "post"), 1);
  ASSERT_TRUE(bob_->svc->RunOnce(Context::Background()).has_value());
  auto at_bob = bob_->store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(at_bob.size(), 1u);
  EXPECT_EQ(at_bob[0].body, "через проводку");

  // Bob's message is pushed to the program's listener, which stores it and
  // tells the process hub (the page's event source); nothing wakes a pass.
  ASSERT_TRUE(Eventually([&] { return sync.ListenerConnects() >= 1; }));
  EXPECT_THAT(sync.ListenerRooms(), ::testing::ElementsAre(room.id));
  teamchat::HubSubscription notes = teamchat::SubscribeEvents();
  bob_->Queue(room.id, "от Боба");
  ASSERT_TRUE(bob_->svc->RunOnce(Context::Background()).has_value());
  ASSERT_TRUE(Eventually([&] {
    const std::vector<teamproto::RoomEvent> events = mine.Messages(room.id, 0, 0).value();
    for (const auto& e : events) {
      if (e.body == "от Боба") return true;
    }
    return false;
  }));
  EXPECT_TRUE(AwaitNotice(*notes.events, room.id, "message"));
  notes.unsubscribe();

  // Shutdown as the desktop shell does it: the background context ends
  // first, which cuts the listeners; Close then joins the loop.
  bg_.second();
  ASSERT_TRUE(Eventually([&] { return sync.ListenerRooms().empty(); }));
  built_->Close();
  // A thread that outlived Close would stay for good; the sandbox's one-time
  // look through the system folders, begun with the first sandbox of the
  // process, ends by itself.
  EXPECT_TRUE(Eventually([&] { return Threads() == threads_before; }))
      << Threads() << " threads, " << threads_before << " before";
  // With the service gone, a wake goes nowhere.
  teamchat::Wake();
}

TEST_F(TeamChatSyncBuildTest, CloseCutsAPassHeldByTheRelay) {
  Start();
  const teamproto::Room room = ShareRoom();
  // Every pull waits two minutes at the relay.
  ASSERT_TRUE(
      relay_->SetFaults(nlohmann::json::parse(R"([{"on":"sync","action":"delay","ms":120000}])"))
          .has_value());
  const int syncs = CountFrames(*relay_, "sync");
  teamchat::Wake();
  ASSERT_TRUE(Eventually([&] { return CountFrames(*relay_, "sync") > syncs; }));
  built_->Close();  // returns although the relay still holds the reply
  EXPECT_TRUE(built_->teamchat_sync()->ListenerRooms().empty());
}

TEST_F(TeamChatSyncBuildTest, WithoutTheManifestNoServiceRunsAndWakeDoesNothing) {
  std::filesystem::remove_all(ws_.path() / "teamchat");
  Start(false);
  EXPECT_EQ(built_->teamchat(), nullptr);
  EXPECT_EQ(built_->teamchat_sync(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(ws_.path() / ".quorel" / "teamchat.db"));
  teamchat::Wake();
}

}  // namespace
}  // namespace quorel::app
