/*
 * Binds the page's team-chat calls to the store, the message actions, the room and file services
 * and the assistant. A call arrives as JSON arguments, is checked against the dependencies and for
 * its required members, is carried out by the store or a service, and goes back as JSON or as an
 * error whose text the page can show. The bound functions share one TeamChatOps, which holds
 * nothing but the borrowed dependencies, so what lasts between calls lives in the store and the
 * services. Operations that change something another part must notice store the change first and
 * wake or notify afterwards. Traffic the other way, from the hub to the window, runs through
 * TeamChatBridge on a thread of its own, which Start creates and Stop joins.
 */
#include "desktop/bindings/teamchat_bindings.h"

#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/bindings/app.h"
#include "internal/app/http_error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/relay/address_guard.h"
#include "internal/relay/client.h"
#include "internal/teamassist/assistant.h"
#include "internal/teamassist/llm.h"
#include "internal/teamchat/actions.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/key_decision.h"
#include "internal/teamchat/new_events.h"
#include "internal/teamchat/profile.h"
#include "internal/teamchat/store.h"
#include "internal/teamsync/file_bindings.h"
#include "internal/teamsync/file_transfer.h"
#include "internal/teamsync/rooms.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::desktop {
namespace {

using base::Result;
using nlohmann::json;

// Bounds the creation of a room and the whole typing exchange with the relay. Inviting and joining
// run under the caller's context alone.
constexpr auto kRelayTimeout = std::chrono::seconds(5);
constexpr int64_t kTimelineLimit = 200;

// The tests compare these texts word for word, so a changed wording has to be changed there too.
inline constexpr base::ErrorId kErrRoomID{"room_id обязателен"};
inline constexpr base::ErrorId kErrRoomUser{"room_id и user_id обязательны"};
inline constexpr base::ErrorId kErrRoomSeq{"room_id и seq обязательны"};
inline constexpr base::ErrorId kErrSettingsNone{"read_receipts, profile или chat_transport обязателен"};
inline constexpr base::ErrorId kErrProfileBlank{"profile не может быть пустым"};
inline constexpr base::ErrorId kErrNoRelayTyping{"комната без relay — typing некуда слать"};
inline constexpr base::ErrorId kErrQuestion{"question обязателен"};
inline constexpr base::ErrorId kErrName{"name обязателен"};
inline constexpr base::ErrorId kErrCode{"code обязателен"};
inline constexpr base::ErrorId kErrRoomEvent{"room_id и event_id обязательны"};
inline constexpr base::ErrorId kErrTextHidden{
    "текст скрыт: ключ автора не принят — решите, доверять ли ему"};

// A listed message carries its head: at most this many characters and the
// lines before this many line ends (the page folds a message at the same
// length); the whole text comes by TeamChatMessageText.
constexpr size_t kHeadChars = 1000;
constexpr size_t kHeadLines = 16;
// Each character of the head is at most four bytes.
static_assert(kHeadChars * 4 <= teamchat::kListingHeadMax);

// The bytes of the body's head, cut between two characters.
size_t HeadBytes(std::string_view body) {
  // Counts characters by their first bytes, so the cut falls before a character and not inside it.
  // With 1001 letters "ж" (2002 bytes) the 1001st starts at byte 2000, and 2000 is returned.
  size_t chars = 0;
  size_t lines = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if ((c & 0xC0) == 0x80) continue;  // inside a character
    // Tested before the count goes up: a text of exactly 1000 characters runs to the end of the
    // loop and keeps its full size, and only a 1001st character causes a cut.
    if (chars == kHeadChars) return i;
    ++chars;
    // The sixteenth line end is itself left out, so seventeen lines are cut to the first sixteen
    // without a trailing newline. The line count rises only on '\n', because && stops early for
    // other characters.
    if (c == '\n' && ++lines == kHeadLines) return i;
  }
  return body.size();
}

// The page's file operations; the reads and Drop work without the gate.
constexpr const char* kFileOps[] = {
    "TeamChatFileInit",      "TeamChatFileChunk",        "TeamChatFileFinish", "TeamChatFileStatus",
    "TeamChatFileCancel",    "TeamChatFileDownloadPrep", "TeamChatFileRead",   "TeamChatFileDrop",
    "TeamChatFileReadBytes", "TeamChatFileChunkBytes"};

// The page's request object; anything else reads as an empty one.
json Request(const CallArgs& a) {
  const json& r = a.At(0);
  return r.is_object() ? r : json::object();
}
// A text member: the string, else empty.
std::string Str(const json& r, const char* key) {
  // An absent member, a member of another type and an empty string come back alike, so one empty()
  // test in the caller refuses all three. Where the difference matters, as in TeamChatSettings,
  // the caller checks the type itself.
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// A number member: the number, else 0.
double Num(const json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_number() ? it->get<double>() : 0.0;
}
// The integer part of a number member (toward zero), clamped to int64.
int64_t Int(const json& r, const char* key) {
  // The value passes through double: 12.9 becomes 12 and -3.7 becomes -3, while integers beyond
  // 2^53 may lose their lowest digits.
  const double d = std::trunc(Num(r, key));
  if (!std::isfinite(d)) return 0;
  // 9.2e18 lies just below 2^63 (about 9.223e18), so the cast at the end gets only values that
  // int64 can hold; casting a larger double would be undefined behaviour.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}
// Anything but a JSON true counts as false, the text "true" included. A reaction without "remove"
// is therefore passed on as an addition, and a key decision without "accept" as a refusal.
bool Flag(const json& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

// The value is the text "true", not a JSON boolean; the tests pin this form, so callers must not
// compare it with true.
json Ok() { return json{{"ok", "true"}}; }

// A text refused for its size is the caller's to fix: the page answers 400.
template <class T>
Result<T> TextSizeIsTheCallers(Result<T> r) {
  // Only this one kind of error gets the status; a success or another error passes through as it
  // came.
  if (!r && r.error().Is(teamchat::kErrTextTooLarge)) r.error().SetPayload(app::HttpStatus{400});
  return r;
}
// Shared by edit, delete and react. The status is a fixed text: it says that the action returned
// an id, not that a relay has the event.
json Queued(const std::string& id) { return json{{"id", id}, {"status", "queued"}}; }

// Turns a value into JSON through the writer its own namespace supplies: the unqualified Write is
// found by the type of `v`. The text is then parsed back, and since parse throws on malformed
// text, a Write for a new type must produce one complete JSON value.
template <class T>
json One(const T& v) {
  base::JsonWriter w;
  Write(w, v);
  return json::parse(w.str());
}
// An empty vector gives an empty array, not null, so the page can loop over the answer without a
// check.
template <class T>
json List(const std::vector<T>& list) {
  base::JsonWriter w;
  w.BeginArray();
  for (const T& v : list) Write(w, v);
  w.EndArray();
  return json::parse(w.str());
}

// One instance serves all the operations. Its constructor checks nothing: a missing service or
// store shows up as an error of the single call, by way of Gate.
class TeamChatOps {
 public:
  explicit TeamChatOps(TeamChatDeps deps) : deps_(std::move(deps)) {}

  // The team-chat gate.
  Result<teamchat::Store*> Gate() const {
    // The order decides the message. Without a service the answer is kAgentNotBuilt, even when the
    // store is null as well.
    if (!deps_.service) return base::Error(kAgentNotBuilt);
    if (deps_.store == nullptr) return base::Error(kTeamChatOff);
    return deps_.store;
  }

  // `self` must own this very object, since the bound functions keep that pointer and reach the
  // dependencies through it after the registration has returned.
  void Register(Bindings& b, const std::shared_ptr<TeamChatOps>& self);

 private:
  Result<json> Assistant(const base::Context& ctx, const json& r, std::string_view what);

  // Set once by the constructor and only read by the operations, so calls do not influence one
  // another through it.
  TeamChatDeps deps_;
};

// Binds `fn(ops, ctx, args)` under `name`.
template <class F>
void Bind(Bindings& b, const std::shared_ptr<TeamChatOps>& ops, const char* name, F fn) {
  // Captures the shared_ptr by value, so the operations stay alive for as long as a binding that
  // uses them does.
  b.Add(name, [ops, fn](const base::Context& ctx, const CallArgs& a) -> Result<json> {
    return fn(*ops, ctx, a);
  });
}

// Checks that an id was given, not that such a room exists; operations that need the room itself,
// such as Assistant and TeamChatTyping, look it up afterwards.
Result<std::string> RoomID(const json& r) {
  std::string id = Str(r, "room_id");
  if (id.empty()) return base::Error(kErrRoomID);
  return id;
}

// Runs the three assistant operations, told apart by `what`: "summary", "qa" or "draft". The
// request is checked before the model is asked for, so a blank question in an unknown room is
// answered with the question error, and a known room without a provider with kErrNoLLM.
Result<json> TeamChatOps::Assistant(const base::Context& ctx, const json& r,
                                    std::string_view what) {
  QUOREL_ASSIGN_OR_RETURN(teamchat::Store * store, Gate());
  QUOREL_ASSIGN_OR_RETURN(std::string room, RoomID(r));
  const std::string question = Str(r, "question");
  if (what == "qa" && base::TrimSpace(question).empty()) return base::Error(kErrQuestion);
  if (!store->Room(room)) return base::Error(teamchat::kRoomNotFound);
  // The provider is asked for anew on each call and may be missing in two ways, an empty function
  // or a null result; both end in the same error. The local pointer keeps it alive until the reply
  // is complete.
  std::shared_ptr<provider::Provider> p = deps_.provider ? deps_.provider() : nullptr;
  if (!p) return base::Error(teamassist::kErrNoLLM);
  teamassist::ProviderLLM llm(p);
  // Both numbers are 0 when the page leaves them out.
  teamassist::SummarizeOpts opts{.limit = Int(r, "limit"), .since_seq = Int(r, "since_seq")};
  teamassist::AssistantReply reply =
      what == "summary" ? teamassist::SummarizeWithCoverage(ctx, *store, &llm, room, opts)
      : what == "qa"    ? teamassist::QAWithCoverage(ctx, *store, &llm, room, question, opts)
                        : teamassist::GenerateDraftWithCoverage(ctx, *store, &llm, room, opts);
  // The text carries its own success or failure; on failure the coverage is dropped and only the
  // error goes back.
  if (!reply.text) return std::unexpected(reply.text.error());
  json out;
  if (what == "draft") {
    // The generated text is saved as a draft and not sent. The id returned here is what
    // TeamChatDraftApprove and TeamChatDraftReject take, and approval is the step that puts the
    // text in the outbox.
    QUOREL_ASSIGN_OR_RETURN(teamchat::DraftItem d, store->AddDraft(room, *reply.text));
    out["draft"] = *reply.text;
    out["id"] = d.id;
    out["room_id"] = d.room_id;
  } else {
    out[what == "qa" ? "answer" : "summary"] = *reply.text;
  }
  out["coverage"] = One(reply.coverage);
  return out;
}

void TeamChatOps::Register(Bindings& b, const std::shared_ptr<TeamChatOps>& self) {
  // The lambdas below capture this by reference. They then refer to the object behind it and not
  // to the local name, so HubSignals must return something that outlives the bindings.
  teamchat::Signals& sig = teamchat::HubSignals();

  Bind(b, self, "TeamChatRooms", [](TeamChatOps& o, const base::Context&, const CallArgs&) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_ASSIGN_OR_RETURN(auto rooms, s->Rooms());
    return List(rooms);
  });
  Bind(b, self, "TeamChatMembers", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_ASSIGN_OR_RETURN(std::string room, RoomID(Request(a)));
    QUOREL_ASSIGN_OR_RETURN(auto members, s->Members(room));
    QUOREL_ASSIGN_OR_RETURN(auto names, s->MemberNames(room));
    // The member's word is not the relay's: the page also shows a name a
    // trusted member is said to use now, beside the one pinned with its key.
    json out = List(members);
    for (json& m : out) {
      // A member without an entry, or with an empty claim, gets no "claimed_profile" at all, so
      // its presence alone tells the page that there is a name to show.
      auto it = names.find(m.value("user_id", ""));
      if (it != names.end() && !it->second.claimed.empty()) m["claimed_profile"] = it->second.claimed;
    }
    return out;
  });
  // The timeline costs the page the same for a long message as for a short
  // one: each body is cut to its head, with "body_size" (the whole body's
  // bytes) beside a cut one; the store reads only the heads, never the sealed
  // copies or the rest of a long body.
  Bind(b, self, "TeamChatMessages", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    // Asks for up to 4000 bytes of each body. A thousand characters of at most four bytes fit in
    // that, so HeadBytes has enough text to find its cut however wide the characters are.
    QUOREL_ASSIGN_OR_RETURN(auto listed, s->Listing(Str(Request(a), "room_id"), kTimelineLimit, kHeadChars * 4));
    std::vector<teamproto::RoomEvent> events;
    events.reserve(listed.size());
    // The sizes wait here because the event's own JSON has no place for them. They are added by
    // index after List, which keeps the order of `events`.
    std::vector<std::pair<size_t, int64_t>> cut;  // index, whole size
    for (teamchat::ListedEvent& l : listed) {
      teamproto::RoomEvent& e = events.emplace_back(std::move(l.event));
      e.body.resize(HeadBytes(e.body));
      // Compares with the whole body's size, not with the bytes that were read. A thousand
      // four-byte characters fill the 4000 bytes and are not shortened by HeadBytes, yet the event
      // is still marked when more text follows in the store.
      if (static_cast<int64_t>(e.body.size()) < l.body_size) cut.emplace_back(events.size() - 1, l.body_size);
    }
    json out = List(events);
    for (const auto& [i, size] : cut) out[i]["body_size"] = size;
    return out;
  });
  // The whole text of one message (or edit) of the timeline; a text the page
  // keeps hidden, its author's key not trusted, is not given either.
  Bind(b, self, "TeamChatMessageText", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    const std::string room = Str(r, "room_id");
    const std::string id = Str(r, "event_id");
    if (room.empty() || id.empty()) return base::Error(kErrRoomEvent);
    QUOREL_ASSIGN_OR_RETURN(teamproto::RoomEvent ev, s->Event(room, id));
    // The user's own texts and events without an author id are given without a key check. For
    // anyone else, a key with no recorded state counts as not trusted.
    if (!ev.author_user_id.empty() && ev.author_user_id != s->MyUserID()) {
      QUOREL_ASSIGN_OR_RETURN(auto states, s->KeyStates(room));
      auto it = states.find(ev.author_user_id);
      if (it == states.end() || !teamchat::Trusted(it->second)) return base::Error(kErrTextHidden);
    }
    // The repair is needed because the JSON library throws when it has to write out a string that
    // is not valid UTF-8. "size" counts the stored bytes before the repair, so it can differ from
    // the length of "text".
    return json{{"id", ev.id}, {"text", base::ToValidUtf8(ev.body)}, {"size", ev.body.size()}};
  });
  // A successful call does not mean that the message will go out. A text over 1 MiB is kept and
  // returned with the status "failed" and a "fail_reason", so the page has to look at the status
  // too.
  Bind(b, self, "TeamChatSend", [&sig](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    QUOREL_ASSIGN_OR_RETURN(teamchat::SendResult res, TextSizeIsTheCallers(teamchat::SendMessage(*s, sig, Str(r, "room_id"), Str(r, "text"))));
    return One(res);
  });
  Bind(b, self, "TeamChatEdit", [&sig](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    QUOREL_ASSIGN_OR_RETURN(std::string id, TextSizeIsTheCallers(teamchat::EditMessage(*s, sig, Str(r, "room_id"), Str(r, "event_id"), Str(r, "text"))));
    return Queued(id);
  });
  Bind(b, self, "TeamChatDelete", [&sig](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    QUOREL_ASSIGN_OR_RETURN(std::string id, teamchat::DeleteMessage(*s, sig, Str(r, "room_id"), Str(r, "event_id")));
    return Queued(id);
  });
  Bind(b, self, "TeamChatReact", [&sig](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    QUOREL_ASSIGN_OR_RETURN(std::string id, teamchat::ReactToMessage(*s, sig, Str(r, "room_id"), Str(r, "event_id"),
                                                                     Str(r, "emoji"), Flag(r, "remove")));
    return Queued(id);
  });
  // Takes the message by "id" alone, unlike its neighbours, which want "room_id" and "event_id".
  Bind(b, self, "TeamChatRetry", [&sig](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_RETURN_IF_ERROR(teamchat::RetryMessage(*s, sig, Str(Request(a), "id")));
    return Ok();
  });
  Bind(b, self, "TeamChatRoomDelete", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_ASSIGN_OR_RETURN(std::string room, RoomID(Request(a)));
    QUOREL_RETURN_IF_ERROR(s->DeleteRoom(room));
    return Ok();
  });
  Bind(b, self, "TeamChatRoomPolicy", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    QUOREL_ASSIGN_OR_RETURN(teamchat::PolicyResult res, teamchat::SetRoomPolicy(*s, Str(r, "room_id"), Str(r, "assistant_read")));
    return One(res);
  });
  Bind(b, self, "TeamChatMe", [](TeamChatOps& o, const base::Context&, const CallArgs&) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    return json{{"user_id", s->MyUserID()},
                {"profile", s->MyProfile()},
                {"profile_set", s->ProfileSet()},
                {"read_receipts", s->ReadReceipts()}};
  });
  Bind(b, self, "TeamChatSettingsState", [](TeamChatOps& o, const base::Context&, const CallArgs&) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    return One(teamchat::ReadSettingsState(*s));
  });
  Bind(b, self, "TeamChatSettings", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    // Each contains() has to come before its lookup, since reading a missing key of a const JSON
    // object with [] is undefined. A member of the wrong type counts as not given:
    // {"read_receipts": "false"} alone ends in kErrSettingsNone.
    const bool has_receipts = r.contains("read_receipts") && r["read_receipts"].is_boolean();
    const bool has_profile = r.contains("profile") && r["profile"].is_string();
    const bool has_transport = r.contains("chat_transport") && r["chat_transport"].is_string();
    if (!has_receipts && !has_profile && !has_transport) return base::Error(kErrSettingsNone);
    const std::string profile = has_profile ? std::string(base::TrimSpace(r["profile"].get<std::string>())) : "";
    if (has_profile && profile.empty()) return base::Error(kErrProfileBlank);
    std::string mode;
    if (has_transport) {
      QUOREL_ASSIGN_OR_RETURN(mode, teamchat::ParseTransportMode(r["chat_transport"].get<std::string>()));
    }
    // The writes start only once each given member has passed its check. Moving one up would let a
    // request with good receipts and an unknown transport store half of itself, which the tests
    // rule out.
    if (has_receipts) QUOREL_RETURN_IF_ERROR(s->SetReadReceipts(r["read_receipts"].get<bool>()));
    if (has_profile) QUOREL_RETURN_IF_ERROR(s->SetProfile(profile));
    if (has_transport) {
      QUOREL_RETURN_IF_ERROR(s->SetTransportMode(mode));
      // Comes after the mode is stored, so that whatever wakes up reads the new mode.
      teamchat::Wake();
    }
    return One(teamchat::ReadSettingsState(*s));
  });
  // Does not use Gate, because it needs the service and the path function but not the store.
  Bind(b, self, "TeamChatPath", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(std::string room, RoomID(Request(a)));
    if (!o.deps_.service) return base::Error(kAgentNotBuilt);
    // Runs before the path function is checked, so the room is marked even when the answer is
    // kTeamChatOff. Calling an empty std::function throws, hence the tests on both.
    if (o.deps_.mark_active) o.deps_.mark_active(room);
    if (!o.deps_.path) return base::Error(kTeamChatOff);
    return o.deps_.path(room);
  });
  Bind(b, self, "TeamChatKeys", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_ASSIGN_OR_RETURN(std::string room, RoomID(Request(a)));
    QUOREL_ASSIGN_OR_RETURN(auto pins, s->Pins(room));
    return List(pins);
  });
  Bind(b, self, "TeamChatKeysDecision", [&sig](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    const std::string room = Str(r, "room_id");
    const std::string user = Str(r, "user_id");
    if (room.empty() || user.empty()) return base::Error(kErrRoomUser);
    QUOREL_ASSIGN_OR_RETURN(auto pins, teamchat::DecideKey(*s, sig, room, user, Flag(r, "accept")));
    return List(pins);
  });
  Bind(b, self, "TeamChatWatermarks", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_ASSIGN_OR_RETURN(std::string room, RoomID(Request(a)));
    QUOREL_ASSIGN_OR_RETURN(auto marks, s->Watermarks(room));
    // The list may be absent altogether; the page then still gets an array, an empty one.
    return marks ? List(*marks) : json::array();
  });
  Bind(b, self, "TeamChatPresence", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_ASSIGN_OR_RETURN(std::string room, RoomID(Request(a)));
    QUOREL_ASSIGN_OR_RETURN(auto list, s->Presence(room));
    return List(list);
  });
  Bind(b, self, "TeamChatRead", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    const std::string room = Str(r, "room_id");
    auto seq = r.find("seq");
    // The number is checked as it came, before Int shortens it: 0, -3 and the text "5" are
    // refused, while 12.9 passes and is stored as 12.
    if (room.empty() || seq == r.end() || !seq->is_number() || seq->get<double>() <= 0) {
      return base::Error(kErrRoomSeq);
    }
    QUOREL_RETURN_IF_ERROR(s->SetMyReadSeq(room, Int(r, "seq")));
    teamchat::Wake();
    return Ok();
  });

  // Rooms: create, invite, join. Invite codes are credentials: never logged.
  Bind(b, self, "TeamChatCreateRoom", [](TeamChatOps& o, const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    // Comes before the other checks, so a name given for the user is kept even when the room is
    // then refused, for example for its blank name.
    QUOREL_RETURN_IF_ERROR(teamchat::ApplyProfile(*s, Str(r, "profile")));
    Result<std::string> relay_url = teamsync::ChooseRoomRelay(ctx, Str(r, "relay_url"));
    if (!relay_url) {
      base::Error err = relay_url.error();
      // An address the program refuses is the caller's to mend, as when joining.
      if (err.Is(relay::kRelayAddressRefused)) err.SetPayload(app::HttpStatus{400});
      return std::unexpected(std::move(err));
    }
    const std::string name = Str(r, "name");
    if (name.empty()) return base::Error(kErrName);
    // Built from the store for this one call and dropped on return; inviting, joining and typing
    // do the same.
    QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<teamchat::Crypto> crypto, teamchat::Crypto::New(*s));
    // Only the creation itself counts against the five seconds; choosing the relay above ran under
    // the caller's context. The cancel stands before the error check, so both ways out pass it.
    auto [limited, cancel] = base::WithTimeout(ctx, kRelayTimeout);
    Result<teamsync::CreatedRoom> created = teamsync::CreateRoomStatusCtx(
        limited, *s, *crypto, name, *relay_url, teamsync::ShellRoomPolicy());
    cancel();
    if (!created) return std::unexpected(created.error());
    json out = One(created->room);
    // A room can be created without its relay being ready, so this is reported beside the room and
    // not as an error. With no relay at all the room is local, and "relay_ok" is false.
    out["relay_ok"] = created->relay_ok;
    teamchat::Wake();
    return out;
  });
  Bind(b, self, "TeamChatInvite", [](TeamChatOps& o, const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_ASSIGN_OR_RETURN(std::string room, RoomID(Request(a)));
    QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<teamchat::Crypto> crypto, teamchat::Crypto::New(*s));
    QUOREL_ASSIGN_OR_RETURN(std::string code,
                            teamsync::CreateInviteCtx(ctx, *s, *crypto, room,
                                                      teamsync::WithDirectPath(*s, *crypto)));
    return json{{"code", code}};
  });
  Bind(b, self, "TeamChatJoin", [](TeamChatOps& o, const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json r = Request(a);
    const std::string code = Str(r, "code");
    if (code.empty()) return base::Error(kErrCode);
    // As when creating a room, the profile is applied before the code is tried, so it does not
    // depend on the join succeeding.
    QUOREL_RETURN_IF_ERROR(teamchat::ApplyProfile(*s, Str(r, "profile")));
    QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<teamchat::Crypto> crypto, teamchat::Crypto::New(*s));
    Result<teamproto::Room> joined =
        teamsync::JoinRoomByCodeCtx(ctx, *s, *crypto, code, teamsync::WithDirectPath(*s, *crypto));
    if (!joined) {
      base::Error err = joined.error();
      // A code refused as it is: the page answers 400, not a failure of ours.
      if (err.Is(teamsync::kInviteRefused)) err.SetPayload(app::HttpStatus{400});
      return std::unexpected(std::move(err));
    }
    const teamproto::Room& room = *joined;
    teamchat::Wake();
    // Both signals follow a successful join only. The notice names the id of the joined room,
    // which the page did not know when it sent the code.
    teamchat::DefaultHub().Publish(room.id, teamchat::kHubMembers);
    return One(room);
  });

  // Files, in pieces small enough for the page's calls.
  for (const char* op : kFileOps) {
    // The names are string literals, so the pointer and the view captured below stay valid long
    // after this loop.
    const std::string_view name(op);
    const bool gated =
        name != "TeamChatFileRead" && name != "TeamChatFileReadBytes" && name != "TeamChatFileDrop";
    Bind(b, self, op, [op, name, gated](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
      // Stays null for the three operations that skip the gate, so the file bindings must serve
      // those without a store.
      teamchat::Store* s = nullptr;
      if (gated) {
        QUOREL_ASSIGN_OR_RETURN(s, o.Gate());
      }
      json request = Request(a);
      // A chunk of bytes comes after the request object, as the call's body.
      if (name == "TeamChatFileChunkBytes") {
        // A call without bytes gets an empty binary value, so "data" is binary in either case. It
        // replaces a "data" member the request object may have had.
        const std::optional<CallArgs::ByteView> bytes = a.Bytes(1);
        request["data"] = json::binary(bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end())
                                             : std::vector<std::uint8_t>());
      }
      Result<json> r = teamsync::CallFileBinding(teamsync::DefaultFileBindings(), s, op, request);
      // The outcome is discarded, an error included: dropping a token nobody knows answers null
      // like any other drop.
      if (std::string_view(op) == "TeamChatFileDrop") return json(nullptr);
      return r;
    });
  }

  // Typing: one short connection of its own to the room's relay. It is best
  // effort: a relay the sync loop cannot get through to now is not dialled,
  // and one that is slow or refuses costs the signal, never an error.
  Bind(b, self, "TeamChatTyping", [](TeamChatOps& o, const base::Context& ctx, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_ASSIGN_OR_RETURN(std::string room_id, RoomID(Request(a)));
    auto room = s->Room(room_id);
    if (!room) return base::Error(teamchat::kRoomNotFound);
    if (room->relay_url.empty()) return base::Error(kErrNoRelayTyping);
    const json dropped{{"ok", "true"}, {"sent", false}};
    if (o.deps_.path) {
      // Only a status that was obtained and names a relay error stops the attempt; when the status
      // itself fails, the relay is tried all the same.
      if (Result<json> st = o.deps_.path(room_id); st && st->contains("relay_error")) return dropped;
    }
    QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<teamchat::Crypto> crypto, teamchat::Crypto::New(*s));
    auto [limited, cancel] = base::WithTimeout(ctx, kRelayTimeout);
    base::ScopedCancel release(cancel);
    relay::Client client(room->relay_url, room_id, s->MyProfile());
    // Connecting and signalling share one five-second limit. A failed connect skips the signal,
    // but Close runs either way, and any failure up to here becomes the "sent": false answer.
    Result<> typed = client.Connect(limited, *crypto);
    if (typed) typed = client.SetTyping(limited);
    (void)client.Close();
    if (!typed) return dropped;
    return json{{"ok", "true"}, {"sent", true}};
  });

  // The room assistant.
  Bind(b, self, "TeamChatSummarize", [](TeamChatOps& o, const base::Context& ctx, const CallArgs& a) {
    return o.Assistant(ctx, Request(a), "summary");
  });
  Bind(b, self, "TeamChatQA", [](TeamChatOps& o, const base::Context& ctx, const CallArgs& a) {
    return o.Assistant(ctx, Request(a), "qa");
  });
  Bind(b, self, "TeamChatDraftGenerate", [](TeamChatOps& o, const base::Context& ctx, const CallArgs& a) {
    return o.Assistant(ctx, Request(a), "draft");
  });
  Bind(b, self, "TeamChatDrafts", [](TeamChatOps& o, const base::Context&, const CallArgs&) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    QUOREL_ASSIGN_OR_RETURN(auto drafts, s->Drafts());
    return drafts ? List(*drafts) : json::array();
  });
  Bind(b, self, "TeamChatDraftApprove", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    // The two draft decisions take the id as a bare text argument, not inside a request object;
    // anything else reads as an empty id.
    const json& arg = a.At(0);
    const std::string id = arg.is_string() ? arg.get<std::string>() : std::string();
    QUOREL_ASSIGN_OR_RETURN(teamchat::DraftItem d, s->ApproveDraft(id));
    QUOREL_ASSIGN_OR_RETURN(teamproto::RoomEvent e, teamchat::NewTextEvent(d.room_id, d.text));
    // NewTextEvent makes an ordinary text event, so these three fields must be set before it
    // enters the outbox. They mark the text as the assistant's, written on behalf of the user who
    // approved it.
    e.kind = "assistant";
    e.author_agent_id = "quorel-assistant";
    e.on_behalf_of_user_id = s->MyUserID();
    QUOREL_RETURN_IF_ERROR(s->AddOutbox(d.room_id, e));
    return One(d);
  });
  Bind(b, self, "TeamChatDraftReject", [](TeamChatOps& o, const base::Context&, const CallArgs& a) -> Result<json> {
    QUOREL_ASSIGN_OR_RETURN(teamchat::Store * s, o.Gate());
    const json& arg = a.At(0);
    const std::string id = arg.is_string() ? arg.get<std::string>() : std::string();
    // An id that matches no draft is not an error here: the page gets the same acknowledgement.
    QUOREL_RETURN_IF_ERROR(s->RejectDraft(id));
    return Ok();
  });
}

}  // namespace

// Adds the full set of operations whatever `deps` holds. After the return the bound functions are
// the only owners of the TeamChatOps.
void RegisterTeamChatBindings(Bindings& b, TeamChatDeps deps) {
  auto ops = std::make_shared<TeamChatOps>(std::move(deps));
  ops->Register(b, ops);
}

// The returned function keeps a reference to `sync`, so the service must outlive every copy of it,
// including the one placed in TeamChatDeps.
std::function<Result<json>(std::string_view)> TeamChatSyncPath(teamsync::SyncService& sync) {
  return [&sync](std::string_view room_id) -> Result<json> {
    base::JsonWriter w;
    teamsync::Write(w, sync.RoomPathStatus(room_id));
    return json::parse(w.str());
  };
}

// Fields a notice does not use are left out: a plain message notice becomes just {"room_id",
// "kind"}, which the bridge test compares as a whole.
json HubMsgJson(const teamchat::HubMsg& m) {
  base::JsonWriter w;
  teamchat::Write(w, m);
  return json::parse(w.str());
}

// Destroying a std::thread that is still joinable ends the process, so the thread has to be
// stopped and joined first. For a bridge that never started, Stop does nothing.
TeamChatBridge::~TeamChatBridge() { Stop(); }

bool TeamChatBridge::Start(Emit emit) {
  std::lock_guard lock(mu_);
  // A set unsubscribe_ doubles as the "started" mark. It is tested and set under the same lock, so
  // two concurrent calls cannot both subscribe.
  if (unsubscribe_) return false;
  teamchat::HubSubscription sub = teamchat::SubscribeEvents();
  unsubscribe_ = std::move(sub.unsubscribe);
  events_ = sub.events;
  // The thread gets its own share of the queue and its own `emit`, and touches no member of the
  // bridge; it therefore needs no lock, and Stop can move thread_ away while it runs.
  thread_ = std::thread([events = sub.events, emit = std::move(emit)] {
    for (;;) {
      // The background context sets no deadline of its own, so the loop is ended by Stop closing
      // the queue, after which Recv reports an error.
      Result<teamchat::HubMsg> m = events->Recv(base::Context::Background());
      if (!m) return;
      // An exception that leaves a thread's function ends the process. Here one from `emit` or
      // from the conversion costs a single notice, and the loop goes on.
      try {
        emit(HubMsgJson(*m));
      } catch (const std::exception& e) {
        base::Log("teamchat", "bridge: {}", e.what());
      }
    }
  });
  return true;
}

// Must not be called from inside `emit`, since the thread would then try to join itself. A call
// before Start returns at once and leaves Start possible.
void TeamChatBridge::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!unsubscribe_) return;
    // Unsubscribing comes first, so the queue is closed only after it has been taken off the hub.
    unsubscribe_();
    unsubscribe_ = [] {};  // stopped: Start stays refused
    events_->Close();
    t = std::move(thread_);
  }
  // Joins outside the lock, so mu_ is not held while a running `emit` finishes. On a second Stop,
  // such as the destructor's after an explicit one, the thread has already been moved out and
  // there is nothing to join.
  if (t.joinable()) t.join();
}

}  // namespace quorel::desktop
