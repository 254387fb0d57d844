/*
 * Exercises the team-chat operations the way the page does, by name and with JSON arguments, and
 * checks the JSON, the error texts and the HTTP statuses that come back. Most tests share a
 * fixture with a real test store, one local room and no model, sync service or relay. Those about
 * missing dependencies or the sync path build Bindings of their own. Effects are often read back
 * from the store, which shows what a refused call left untouched. The last test drives the bridge
 * directly, with notices published on the process's hub.
 */
#include "desktop/bindings/teamchat_bindings.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/bindings/app.h"
#include "internal/app/http_error.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/relay/testing/test_relay.h"
#include "internal/teamchat/invite_code.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::desktop {
namespace {

using nlohmann::json;

// Leaves the provider, path and mark_active empty. Assistant calls thus end at the missing
// provider, and typing goes to the relay without a look at the path. The room "r-local" has no
// relay.
class TeamChatBindingsTest : public ::testing::Test {
 protected:
  TeamChatBindingsTest() {
    TeamChatDeps deps;
    deps.service = true;
    deps.store = &*store_;
    RegisterTeamChatBindings(b_, std::move(deps));
    teamproto::Room local;
    local.id = "r-local";
    local.name = "Local";
    // An EXPECT and not an ASSERT, because the fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(store_->SaveRoom(local).has_value());
  }
  // Wraps the request as the first argument. A braced list such as {{"room_id", "r-local"}}
  // becomes a JSON object, since each element is a pair that starts with a text. Operations that
  // take a bare text, such as TeamChatDraftReject, are called through b_ directly.
  base::Result<json> Call(std::string_view op, json request = json::object()) {
    return b_.Call(base::Context::Background(), op, json::array({std::move(request)}));
  }
  // Handles both outcomes, so an assertion that expected an error can also print what it got
  // instead.
  static std::string Err(const base::Result<json>& r) {
    return r ? "(ok) " + r->dump() : r.error().What();
  }

  // Declared before b_, whose operations hold a pointer to this store: members are destroyed in
  // reverse order, so the bindings go first.
  teamchat::testing::TestStore store_;
  Bindings b_;
};

TEST(TeamChatGate, ServiceMissingThenTeamChatOff) {
  Bindings none;
  RegisterTeamChatBindings(none, {});
  // An empty argument list is enough here, because TeamChatRooms does not read its arguments.
  auto r = none.Call(base::Context::Background(), "TeamChatRooms", json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "агент не собран");

  Bindings off;
  TeamChatDeps off_deps;
  off_deps.service = true;
  RegisterTeamChatBindings(off, std::move(off_deps));
  // A read, the user's own data, an action and the drafts: one sample of each kind, to show that
  // they pass the same gate.
  for (const char* op : {"TeamChatRooms", "TeamChatMe", "TeamChatSend", "TeamChatDrafts"}) {
    auto res = off.Call(base::Context::Background(), op, json::array({json::object()}));
    ASSERT_FALSE(res) << op;
    EXPECT_EQ(res.error().What(), "team-chat plugin not active") << op;
  }
  // The path checks its room id before anything else, then marks the room
  // active, then wants the sync service.
  auto path = none.Call(base::Context::Background(), "TeamChatPath", json::array({json::object()}));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().What(), "room_id обязателен");
  std::vector<std::string> marked;
  Bindings nosync;
  TeamChatDeps nosync_deps;
  nosync_deps.service = true;
  nosync_deps.mark_active = [&](std::string_view r) { marked.emplace_back(r); };
  RegisterTeamChatBindings(nosync, std::move(nosync_deps));
  // The call fails and yet the room is marked, which fixes the order of the two steps in
  // TeamChatPath.
  path = nosync.Call(base::Context::Background(), "TeamChatPath", json::array({{{"room_id", "x"}}}));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().What(), "team-chat plugin not active");
  EXPECT_EQ(marked, std::vector<std::string>{"x"});
}

// Needs Bindings of its own, because the fixture's have no path function. `sync` is declared
// before `b`, so it outlives the functions that refer to it.
TEST_F(TeamChatBindingsTest, PathIsTheSyncServicesAndKeepsTheRoomAwake) {
  auto crypto = teamchat::Crypto::New(*store_);
  ASSERT_TRUE(crypto) << crypto.error().What();
  teamsync::SyncService sync(*store_, **crypto, std::chrono::hours(1));
  ASSERT_NE(sync.Path(), nullptr);
  Bindings b;
  TeamChatDeps deps;
  deps.service = true;
  deps.store = &*store_;
  deps.path = TeamChatSyncPath(sync);
  deps.mark_active = [&sync](std::string_view room) { sync.MarkRoomActive(room); };
  RegisterTeamChatBindings(b, std::move(deps));
  // A room without relay goes by the local network, waiting for a peer.
  auto path = b.Call(base::Context::Background(), "TeamChatPath",
                     json::array({{{"room_id", "r-local"}}}));
  ASSERT_TRUE(path) << Err(path);
  // Compares the whole object, so optional members such as "lost" and "last_direct" must be absent
  // here.
  EXPECT_EQ(*path,
            (json{{"room_id", "r-local"}, {"mode", "lan"}, {"path", "waiting"}, {"peers", 0}}));
  EXPECT_TRUE(sync.Path()->RoomActive("r-local"));
}

TEST_F(TeamChatBindingsTest, AcknowledgementsCarryTheTextTrue) {
  auto del = Call("TeamChatRoomDelete", {{"room_id", "r-local"}});
  ASSERT_TRUE(del) << Err(del);
  EXPECT_EQ(*del, (json{{"ok", "true"}}));
  auto rooms = Call("TeamChatRooms");
  ASSERT_TRUE(rooms);
  // Also shows that an empty list reaches the page as [] and not as null.
  EXPECT_EQ(*rooms, json::array());
  // The id matches no draft, and the rejection is acknowledged all the same.
  auto reject = b_.Call(base::Context::Background(), "TeamChatDraftReject", json::array({"nope"}));
  ASSERT_TRUE(reject) << Err(reject);
  EXPECT_EQ(*reject, (json{{"ok", "true"}}));
}

TEST_F(TeamChatBindingsTest, SettingsTakeOnlyMembersOfTheirOwnType) {
  struct Case {
    json request;
    std::string error;
  };
  // The text "false" is not a boolean, so that request counts as empty. The last case pairs good
  // receipts with an unknown transport, to show that checking comes before writing.
  const Case cases[] = {
      {json::object(), "read_receipts, profile или chat_transport обязателен"},
      {{{"read_receipts", "false"}}, "read_receipts, profile или chat_transport обязателен"},
      {{{"profile", "   "}}, "profile не может быть пустым"},
      {{{"read_receipts", false}, {"chat_transport", "pigeon"}}, "teamchat: неизвестный путь доставки \"pigeon\""},
  };
  for (const Case& c : cases) {
    auto r = Call("TeamChatSettings", c.request);
    ASSERT_FALSE(r) << c.request.dump();
    EXPECT_EQ(r.error().What(), c.error) << c.request.dump();
  }
  // The failed transport stored nothing, not even the receipts given with it.
  EXPECT_TRUE(store_->ReadReceipts());
  // Both values are cleaned on the way in: "  LAN " is stored as "lan" and " Аня " without its
  // blanks.
  auto ok = Call("TeamChatSettings", {{"chat_transport", "  LAN "}, {"profile", " Аня "}});
  ASSERT_TRUE(ok) << Err(ok);
  EXPECT_EQ((*ok)["chat_transport"], "lan");
  EXPECT_EQ((*ok)["profile"], "Аня");
  EXPECT_EQ(store_->TransportMode(), "lan");
}

TEST_F(TeamChatBindingsTest, ReadMarkWantsAPositiveNumberAndNeverGoesDown) {
  // The text "5" is refused and not converted, though it looks like a good number.
  for (json seq : {json(0), json(-3), json("5")}) {
    auto r = Call("TeamChatRead", {{"room_id", "r-local"}, {"seq", seq}});
    ASSERT_FALSE(r) << seq.dump();
    EXPECT_EQ(r.error().What(), "room_id и seq обязательны");
  }
  // The fraction is cut off, not rounded: 12.9 is stored as 12.
  ASSERT_TRUE(Call("TeamChatRead", {{"room_id", "r-local"}, {"seq", 12.9}}));
  EXPECT_EQ(store_->MyReadSeq("r-local"), 12);
  // A lower mark is no error for the page; the call succeeds and the store keeps 12.
  ASSERT_TRUE(Call("TeamChatRead", {{"room_id", "r-local"}, {"seq", 5}}));
  EXPECT_EQ(store_->MyReadSeq("r-local"), 12);
}

TEST_F(TeamChatBindingsTest, RequiredFieldsAndRoomChecks) {
  struct Case {
    const char* op;
    json request;
    std::string error;
  };
  // Several cases fix the order of the checks. In the same unknown room, a blank question is
  // reported before the room is, and a proper question brings out the room error. The summary
  // passes every request check and fails only for want of a model.
  const Case cases[] = {
      {"TeamChatMembers", json::object(), "room_id обязателен"},
      {"TeamChatKeys", {{"room_id", ""}}, "room_id обязателен"},
      {"TeamChatKeysDecision", {{"room_id", "r-local"}}, "room_id и user_id обязательны"},
      {"TeamChatTyping", {{"room_id", "r-local"}}, "комната без relay — typing некуда слать"},
      {"TeamChatTyping", {{"room_id", "nowhere"}}, "комната не найдена"},
      {"TeamChatQA", {{"room_id", "nowhere"}, {"question", "  "}}, "question обязателен"},
      {"TeamChatQA", {{"room_id", "nowhere"}, {"question", "что решили?"}}, "комната не найдена"},
      {"TeamChatSummarize", {{"room_id", "r-local"}}, "LLM не настроен: провайдер недоступен"},
      {"TeamChatSend", {{"room_id", "r-local"}}, "room_id и text обязательны"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.op, c.request);
    ASSERT_FALSE(r) << c.op << " " << c.request.dump();
    EXPECT_EQ(r.error().What(), c.error) << c.op << " " << c.request.dump();
  }
}

TEST_F(TeamChatBindingsTest, SentMessageShowsInTheTimelineAndMayBeEditedByItsAuthor) {
  auto sent = Call("TeamChatSend", {{"room_id", "r-local"}, {"text", "<img src=x onerror=alert(1)>"}});
  ASSERT_TRUE(sent) << Err(sent);
  auto list = Call("TeamChatMessages", {{"room_id", "r-local"}});
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->size(), 1u);
  // Refers into `list`, which therefore has to stay alive until the last use of `ev`.
  const json& ev = (*list)[0];
  EXPECT_EQ(ev["kind"], "text");
  // There is no relay, so the message has not left this machine, yet it can already be edited by
  // the id the listing gave it.
  auto edit = Call("TeamChatEdit", {{"room_id", "r-local"}, {"event_id", ev["id"]}, {"text", "fixed"}});
  ASSERT_TRUE(edit) << Err(edit);
  EXPECT_EQ((*edit)["status"], "queued");
  // The reaction names a valid event, so the refusal can only come from the emoji.
  auto react = Call("TeamChatReact", {{"room_id", "r-local"}, {"event_id", ev["id"]}, {"emoji", "💩"}});
  ASSERT_FALSE(react);
  EXPECT_EQ(react.error().What(), "эмодзи вне whitelist реакций");
}

// A text too large for one pass is refused, but kept with its reason until
// the user deletes it: the page lists it again after a reload.
TEST_F(TeamChatBindingsTest, ATextTooLargeForOnePassIsKeptRefusedWithItsReason) {
  // One byte over the limit: 1,048,577 bytes against 1 MiB, which is 1,048,576.
  const std::string text((1 << 20) + 1, 'x');
  auto r = Call("TeamChatSend", {{"room_id", "r-local"}, {"text", text}});
  // The call itself succeeds; the refusal is in the returned status. A page that looked only at
  // the call's outcome would miss it.
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ((*r)["fail_reason"], "сообщение больше 1 МиБ — такой текст отправьте файлом");
  // The message is kept for display but is not pending, so it does not wait to be sent.
  EXPECT_TRUE(store_->PendingOutbox()->empty());
  auto listed = Call("TeamChatMessages", {{"room_id", "r-local"}});
  ASSERT_TRUE(listed) << Err(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["status"], "failed");
  EXPECT_EQ((*listed)[0]["fail_reason"], "сообщение больше 1 МиБ — такой текст отправьте файлом");
  const std::string id = (*listed)[0]["id"];
  auto dropped = Call("TeamChatDelete", {{"room_id", "r-local"}, {"event_id", id}});
  ASSERT_TRUE(dropped) << Err(dropped);
  auto after = Call("TeamChatMessages", {{"room_id", "r-local"}});
  ASSERT_TRUE(after) << Err(after);
  EXPECT_TRUE(after->empty());
}

// The first `n` characters of a UTF-8 text.
std::string FirstChars(const std::string& s, size_t n) {
  // Works out the expected heads apart from the code under test, without its line limit. For "жжж"
  // and n = 2 it stops at the third letter's first byte, 4, and returns four bytes; a shorter text
  // comes back whole.
  size_t i = 0;
  for (size_t chars = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) break;
  }
  return s.substr(0, i);
}

// Long texts of the kinds a room gets, each a received message (its body,
// sealed copies for three members and a signature, as the relay brings them),
// beside a megabyte of the user's own still in the outbox.
TEST_F(TeamChatBindingsTest, TheTimelineListsHeadsAndSizesAndGivesTheWholeTextOnRequest) {
  teamchat::testing::Identity bob;
  ASSERT_TRUE(store_->SaveMember("r-local", bob.AsMember("r-local", "Боб")).has_value());
  // The whole text is given only when the author's key is trusted, so the pin is accepted here and
  // refused at the end of the test.
  ASSERT_TRUE(store_->SetPinAccepted("r-local", bob.uid(), true).has_value());
  // The page folds a message at this many characters or lines.
  constexpr size_t kChars = 1000;
  // Must equal kHeadChars and kHeadLines, which are private to the bindings' source and cannot be
  // shared.
  constexpr int kLines = 16;
  std::string words;
  // Stops just short of 1 MiB on purpose, since the same text is sent below and must not be
  // refused. The loop ends at 1,048,536 bytes or more, and a piece has at most 11, so the text has
  // at most 1,048,546.
  for (int i = 0; words.size() < (1u << 20) - 40; ++i) words += (i % 3 ? "слово " : "word ");
  std::string lines;
  // Makes 17 lines, numbered 0 to 16. The expected head ends with "строка 15" and leaves out the
  // line end after it.
  for (int i = 0; i <= kLines; ++i) lines += "строка " + std::to_string(i) + "\n";
  const std::string last_line = "строка " + std::to_string(kLines - 1);
  std::string cyrillic;
  for (size_t i = 0; i <= kChars; ++i) cyrillic += "ж";
  // 1 + 998 + 2 = 1001 characters, of which the head keeps 1000. It ends in a four-byte character
  // and has 4 + 998 + 4 = 1006 bytes, so counting bytes instead of characters would fail here.
  const std::string astral = "😀" + std::string(kChars - 2, 'x') + "😀😀";
  struct Case {
    std::string name;
    std::string text;
    std::string head;  // what the listing carries
  };
  const std::vector<Case> cases = {
      {"short", "привет", "привет"},
      {"as many characters as are shown", std::string(kChars, 'a'), std::string(kChars, 'a')},
      {"one character more", std::string(kChars + 1, 'a'), std::string(kChars, 'a')},
      {"one Cyrillic character more", cyrillic, FirstChars(cyrillic, kChars)},
      {"a megabyte of words", words, FirstChars(words, kChars)},
      {"a megabyte of one word", std::string(1u << 20, 'x'), std::string(kChars, 'x')},
      {"one line more", lines, lines.substr(0, lines.find(last_line + "\n") + last_line.size())},
      {"astral characters", astral, "😀" + std::string(kChars - 2, 'x') + "😀"},
  };
  int seq = 0;
  for (const Case& c : cases) {
    teamproto::RoomEvent ev;
    ev.id = "e-" + std::to_string(++seq);
    ev.room_id = "r-local";
    ev.seq = seq;
    ev.kind = "text";
    ev.author_user_id = bob.uid();
    ev.body = c.text;
    // Each sealed copy is as long as the text and 16 bytes more, so a listing that carried them
    // would be far over the size limit checked below.
    ev.payloads = std::vector<teamproto::EncryptedConv>(
        3, {.to = "u", .alg = std::string(teamproto::kSealAlg), .ct = c.text + std::string(16, 't')});
    ev.sig = std::string(64, 's');
    ev.created_at = 1;
    ASSERT_TRUE(store_->SaveEvent(ev).has_value()) << c.name;
  }
  auto sent = Call("TeamChatSend", {{"room_id", "r-local"}, {"text", words}});
  ASSERT_TRUE(sent) << Err(sent);
  // The order matters: received events come first by their seq and the user's own pending message
  // last, and the loop below matches the listing to the cases by index.
  std::vector<Case> all = cases;
  all.push_back({"own megabyte in the outbox", words, FirstChars(words, kChars)});

  auto list = Call("TeamChatMessages", {{"room_id", "r-local"}});
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->size(), all.size());
  // Megabytes of text are listed in a few pages of it.
  EXPECT_LT(list->dump().size(), 96u * 1024) << "the listing carries whole texts";
  for (size_t i = 0; i < all.size(); ++i) {
    const Case& c = all[i];
    const json& ev = (*list)[i];
    EXPECT_TRUE(ev["payloads"].is_null() && ev["sig"].is_null()) << c.name;
    // The listing carries bodies as base64, while TeamChatMessageText returns plain text; only the
    // former has to be decoded.
    auto head = base::DecodeBase64(ev["body"].get<std::string>());
    ASSERT_TRUE(head) << c.name;
    EXPECT_TRUE(*head == c.head) << c.name << ": a head of " << head->size() << " bytes, not " << c.head.size();
    // A text that fits into its head must not be marked as cut, so the test wants the member
    // absent, not merely equal to the length.
    if (c.head.size() == c.text.size()) {
      EXPECT_FALSE(ev.contains("body_size")) << c.name;
    } else {
      // Falls back to null when the member is missing, so that shows up as a failed comparison and
      // not as an exception.
      EXPECT_EQ(ev.value("body_size", json()), c.text.size()) << c.name;
    }
    auto text = Call("TeamChatMessageText", {{"room_id", "r-local"}, {"event_id", ev["id"]}});
    ASSERT_TRUE(text) << c.name << ": " << Err(text);
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of a megabyte each.
    EXPECT_TRUE((*text)["text"] == c.text) << c.name << ": the whole text comes back";
    EXPECT_EQ((*text)["size"], c.text.size()) << c.name;
  }
  // Asked wrong: a clear answer each.
  struct Bad {
    json request;
    std::string error;
  };
  // In the last case "e-1" exists, but in another room: an event is found only together with its
  // room.
  const Bad bad[] = {
      {{{"room_id", "r-local"}}, "room_id и event_id обязательны"},
      {{{"event_id", "e-1"}}, "room_id и event_id обязательны"},
      {{{"room_id", "r-local"}, {"event_id", "nope"}}, "teamchat: событие nope не найдено"},
      {{{"room_id", "elsewhere"}, {"event_id", "e-1"}}, "teamchat: событие e-1 не найдено"},
  };
  for (const Bad& c : bad) {
    auto r = Call("TeamChatMessageText", c.request);
    ASSERT_FALSE(r) << c.request.dump();
    EXPECT_EQ(r.error().What(), c.error) << c.request.dump();
  }
  // Text the page keeps hidden is not given: the author's key refused.
  ASSERT_TRUE(store_->SetPinAccepted("r-local", bob.uid(), false).has_value());
  // The same event was readable in the loop above, which shows that trust is looked up on each
  // call and not remembered.
  auto hidden = Call("TeamChatMessageText", {{"room_id", "r-local"}, {"event_id", "e-1"}});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().What(), "текст скрыт: ключ автора не принят — решите, доверять ли ему");
}

// A relay that answers everything late: the typing signal is dropped, and
// the page's call still succeeds.
TEST_F(TeamChatBindingsTest, TypingIsBestEffortWhenTheRelayIsSlow) {
  // The delay of 8000 ms is longer than the five seconds the bindings allow, so the attempt must
  // run out of time. With no path function in the fixture, nothing skips the dialling beforehand.
  auto relay = relay::testing::TestRelay::Start(
      {"--faults", R"([{"on":"*","action":"delay","ms":8000,"times":0}])"});
  ASSERT_TRUE(relay) << relay.error().What();
  teamproto::Room room;
  room.id = "a1b2c3d4e5f60718";
  room.name = "Slow";
  room.relay_url = (*relay)->ws_url();
  ASSERT_TRUE(store_->SaveRoom(room).has_value());
  auto r = Call("TeamChatTyping", {{"room_id", room.id}});
  // Only the success of the call is checked; a lost signal must not reach the page as an error.
  ASSERT_TRUE(r) << Err(r);
}

TEST_F(TeamChatBindingsTest, CreateRoomAppliesTheProfileFirstAndChecksTheRelay) {
  ::unsetenv("TEAMCHAT_RELAY_URL");
  // The blank name stops the creation, but the profile was applied before that and stays, trimmed.
  auto r = Call("TeamChatCreateRoom", {{"name", ""}, {"profile", " Вера "}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "name обязателен");
  EXPECT_EQ(store_->MyProfile(), "Вера");
  EXPECT_TRUE(store_->ProfileSet());

  // A relay address the program refuses is the caller's to mend: 400 with the
  // reason, as joining answers; nothing is created.
  const std::pair<std::string, std::string> refused[] = {
      {"http://127.0.0.1:1/ws", "адрес сервера обмена не принят: схема \"http\" не поддерживается"},
      {"wss://10.0.0.1/ws", "адрес сервера обмена не принят: хост relay \"10.0.0.1\" запрещён"},
  };
  for (const auto& [url, reason] : refused) {
    auto bad = Call("TeamChatCreateRoom", {{"name", "X"}, {"relay_url", url}});
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(app::HttpCode(bad.error()), 400) << url;
    // Only the start of the message is compared, since the explanation after it may go on.
    EXPECT_TRUE(bad.error().What().starts_with(reason)) << bad.error().What();
  }
  // The one room is the fixture's "r-local".
  EXPECT_EQ(store_->Rooms()->size(), 1u);  // nothing created

  // No relay anywhere: the room exists here only.
  auto local = Call("TeamChatCreateRoom", {{"name", "Здесь"}});
  ASSERT_TRUE(local) << Err(local);
  // Having no relay is a normal outcome: the room is returned, and "relay_ok" merely tells the
  // page that it is local.
  EXPECT_EQ((*local)["relay_ok"], false);
  EXPECT_EQ((*local)["name"], "Здесь");
  EXPECT_EQ((*local)["relay_url"], "");
  auto code = Call("TeamChatJoin", {{"code", ""}});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().What(), "code обязателен");
}

// A refused invitation is the caller's fault: the page gets a 4xx status with
// the text, never 500; nothing is stored.
TEST_F(TeamChatBindingsTest, RefusedInvitationsCarryA4xxStatus) {
  teamchat::Invite inv;
  inv.room_id = "0011223344556677";
  inv.room_name = "Старая";
  inv.invite_secret = "s";
  inv.relay = "wss://relay.example/ws";
  inv.expires = 1'700'000'000;  // long past
  const std::string expired = teamchat::EncodeInvite(inv).value();
  // Valid codes whose relay address this program will not reach.
  auto to = [inv](std::string relay) mutable {
    inv.relay = std::move(relay);
    // An expiry far in the future, so that a refusal can only be due to the relay address. The
    // lambda works on its own copy of `inv`, and `expired` has already been encoded.
    inv.expires = 4'000'000'000;
    return teamchat::EncodeInvite(inv).value();
  };
  struct Case {
    std::string name, code, text;
    bool whole = false;  // `text` is the whole message
  };
  // The damaged code keeps its beginning and loses its last seven characters. Its expected text is
  // empty and so matches any message: for that case only the status counts.
  const std::vector<Case> cases = {
      {"expired", expired, "срок приглашения истёк"},
      {"damaged", expired.substr(0, expired.size() - 7) + "!!!!!!!", ""},
      {"no code in the text", "привет, заходи", "нет кода приглашения"},
      {"a private relay address", to("wss://10.0.0.1/ws"),
       "адрес сервера обмена не принят: хост relay \"10.0.0.1\" запрещён: это адрес этого компьютера, "
       "частной или локальной сети",
       true},
      {"a loopback relay address", to("wss://[::1]:9443/ws"),
       "адрес сервера обмена не принят: хост relay \"::1\" запрещён: это адрес этого компьютера, "
       "частной или локальной сети",
       true},
      {"a relay address of the web", to("http://relay.example/ws"),
       "адрес сервера обмена не принят: схема \"http\" не поддерживается — нужен ws:// или wss://",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("TeamChatJoin", {{"code", c.code}});
    ASSERT_FALSE(r);
    const int status = app::HttpCode(r.error());
    // Any 4xx will do for these refusals, since it puts the fault with the caller; the refused
    // relay addresses are held to exactly 400 below.
    EXPECT_GE(status, 400);
    EXPECT_LT(status, 500);
    if (c.whole) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(r.error().What(), c.text);
    } else {
      EXPECT_NE(r.error().What().find(c.text), std::string::npos) << r.error().What();
    }
  }
  EXPECT_EQ(store_->Rooms()->size(), 1u);
}

// Without a service the two reads get as far as the file bindings and fail there for the unknown
// token, not at the gate. TeamChatFileInit is the counterexample that is stopped.
TEST(TeamChatFilesGate, ReadAndDropWorkWithoutTheService) {
  Bindings none;
  RegisterTeamChatBindings(none, {});
  for (const char* op : {"TeamChatFileRead", "TeamChatFileReadBytes"}) {
    auto read = none.Call(base::Context::Background(), op,
                          json::array({{{"token", "nope"}, {"offset", 0}, {"length", 10}}}));
    ASSERT_FALSE(read) << op;
    EXPECT_EQ(read.error().What(), "скачивание не подготовлено или уже закрыто");
  }
  auto drop = none.Call(base::Context::Background(), "TeamChatFileDrop", json::array({{{"token", "nope"}}}));
  // The token is unknown here too, but a drop ignores its outcome and succeeds.
  ASSERT_TRUE(drop);
  auto init = none.Call(base::Context::Background(), "TeamChatFileInit", json::array({json::object()}));
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().What(), "агент не собран");
}

TEST(TeamChatBridgeTest, ForwardsHubNoticesOnceEach) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> got;
  // Declared after the mutex, the condition variable and the list, so it is destroyed first. If an
  // assertion leaves the test early, the thread is stopped before the things its callback refers
  // to are gone.
  TeamChatBridge bridge;
  ASSERT_TRUE(bridge.Start([&](const json& n) {
    std::lock_guard lock(mu);
    got.push_back(n);
    cv.notify_all();
  }));
  EXPECT_FALSE(bridge.Start([](const json&) {}));  // one bridge only
  teamchat::DefaultHub().Publish("room-1", "message");
  teamchat::DefaultHub().PublishMsg({.room_id = "room-1", .kind = "key_pending", .user_id = "u", .fp = "00112233aabbccdd", .profile = "Боб"});
  {
    std::unique_lock lock(mu);
    // The notices arrive on the bridge's thread, so the test waits for both, but no longer than
    // ten seconds.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= 2; }));
  }
  // Joins the forwarding thread, after which `got` can be read without the lock and can no longer
  // grow. The exact count that follows would reveal a notice delivered twice.
  bridge.Stop();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (json{{"room_id", "room-1"}, {"kind", "message"}}));
  EXPECT_EQ(got[1]["fp"], "00112233aabbccdd");
  EXPECT_EQ(got[1]["profile"], "Боб");
}

}  // namespace
}  // namespace quorel::desktop
