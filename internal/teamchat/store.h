#pragma once
// Store: one workspace's team-chat database (.quorel/teamchat.db): the
// private keys, rooms, members, key pins, events, the outbox and settings.
// Thread-safe: one lock serialises every statement on the one connection;
// private methods named ...Locked run under a lock their caller holds. The own
// user id is always fetched before that lock is taken (building it reads the
// keys under the lock).
//
// Secret material (the private keys, the local-network key) is held sealed
// with the per-user secret box, each value bound to its row, so a value
// copied to another row does not open. Old clear values are read and sealed on
// first read; a sealed value that does not open is an error and is never
// replaced by new keys.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamproto/records.h"

namespace quorel::secrets {
class SecretBox;
}
namespace quorel::sqlite {
class Connection;
class Database;
}  // namespace quorel::sqlite

namespace quorel::teamchat {

using teamproto::HeldKey;
using teamproto::Member;
using teamproto::RoomEvent;

inline constexpr base::ErrorId kLANPinMismatch{
    "teamchat: отпечаток сертификата не совпадает с ожидаемым"};
inline constexpr base::ErrorId kRoomNotFound{"комната не найдена"};

// 16 lower-case hex characters from 8 random bytes.
base::Result<std::string> NewID();

// The room's local-network name: hex of the first 8 bytes of SHA-256(room id).
std::string RoomHash(std::string_view room_id);

// Who vouches for a member's X25519 key when it is saved.
enum class X25519Proof {
  kSignature,  // only a valid x25519_sig (the relay-key message) counts
  kVerified,   // the caller checked a signed local-network hello
};

// Trust state of a member key.
inline constexpr std::string_view kKeySelf = "self";
inline constexpr std::string_view kKeyPending = "pending";
inline constexpr std::string_view kKeyAccepted = "accepted";
inline constexpr std::string_view kKeyRejected = "rejected";
inline constexpr std::string_view kKeyChanged = "changed";
bool Trusted(std::string_view key_state);

// The status a member has once the relay's member answers no longer list it.
inline constexpr std::string_view kMemberRemoved = "removed";

struct Pin {
  std::string user_id;
  std::string fp;
  std::string profile;
  int64_t first_seen = 0;
  bool accepted = false;
  bool rejected = false;
  std::string accepted_source;
  bool operator==(const Pin&) const = default;
};
std::string StateOf(const Pin& pin);
void Write(base::JsonWriter& w, const Pin& pin);

struct KeyAlert {
  std::string room_id;
  std::string user_id;
  std::string fp;
  std::string profile;
  std::string kind;  // one of the kinds below
  bool operator==(const KeyAlert&) const = default;
};
// Kinds of key alert. A forged key is one only the relay can have made up: an
// identity key that does not give the member's user id, or an X25519 key that
// the member's identity key did not sign for the room. It is never offered
// for trust: the member keeps the key already stored.
inline constexpr std::string_view kAlertKeyChanged = "key_changed";
inline constexpr std::string_view kAlertKeyPending = "key_pending";
inline constexpr std::string_view kAlertKeyImpersonation = "key_impersonation";
inline constexpr std::string_view kAlertKeyForged = "key_forged";
void Write(base::JsonWriter& w, const KeyAlert& alert);

struct RelayNumbering {
  int64_t cursor = 0;  // the relay's number of the last event pulled
  int64_t base = 0;    // stored number = base + the relay's number
};

struct Recipients {
  std::vector<Member> members;  // every member row, the user's own included
  std::vector<Member> trusted;
  std::vector<HeldKey> held;
  std::vector<HeldKey> skipped;
};

struct OutboxItem {
  std::string id;
  std::string room_id;
  RoomEvent event;
  std::string state;
  bool no_recipients = false;
  std::vector<HeldKey> held_keys;
  std::vector<HeldKey> skipped_keys;
  bool waiting_direct = false;
  std::string last_error;  // why the last attempt failed; not written as JSON
};
void Write(base::JsonWriter& w, const OutboxItem& item);

// A timeline event as a listing gives it, with its whole body's size in bytes
// (the event's body may be only its head).
struct ListedEvent {
  RoomEvent event;
  int64_t body_size = 0;
};

// The most of a body's first bytes a listing gives.
inline constexpr size_t kListingHeadMax = 4000;

// What a member upsert did to the key pin.
enum PinState { kPinKnown = 0, kPinNew = 1, kPinKeyChanged = 2 };

// How a member is named in a room. A relay passes names on but must not
// change them: the name shown is the member's own signed word, or else the
// one pinned with its key when the user trusted it; a later unsigned name is
// only the member's claim, shown beside it.
struct MemberName {
  std::string shown;
  std::string claimed;  // empty when the member claims no other name
  bool operator==(const MemberName&) const = default;
};

// A reply draft written by the assistant, waiting for the user.
struct DraftItem {
  std::string id;
  std::string room_id;
  std::string text;
  int64_t created_at = 0;
  bool operator==(const DraftItem&) const = default;
};
void Write(base::JsonWriter& w, const DraftItem& draft);

// The global delivery path: "auto", "lan" or "relay".
inline constexpr std::string_view kTransportAuto = "auto";
inline constexpr std::string_view kTransportLAN = "lan";
inline constexpr std::string_view kTransportRelay = "relay";
// Trims blanks and ignores case: "" and "auto" give "auto", "lan", "relay";
// anything else is "teamchat: неизвестный путь доставки %q" (kInvalidArgument)
// with the text as given.
base::Result<std::string> ParseTransportMode(std::string_view text);

// An announced file upload (file_uploads): the key in plain, held sealed at
// rest and bound to its file id.
inline constexpr std::string_view kUploadUploading = "uploading";
inline constexpr std::string_view kUploadQueued = "queued";
struct FileUpload {
  std::string file_id;
  std::string room_id;
  std::string name;
  std::string mime;
  int64_t size = 0;
  teamproto::Bytes key;
  std::string state;
};

// The display name that stands for none stored.
inline constexpr std::string_view kNoProfile = "Nemo";

struct StoreOptions {
  // Seals the secret columns; the per-user box when null.
  secrets::SecretBox* secrets = nullptr;
  // Unix milliseconds; the system clock when empty.
  std::function<int64_t()> now_ms;
};

class Store final : public KeyStore {
 public:
  // Creates <root>/.quorel and opens (creating, mode 0600) teamchat.db there,
  // then runs the schema, the column migrations and the one-time pin backfill.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& root,
                                                   StoreOptions options = {});
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Result<> Close();
  const std::filesystem::path& path() const { return path_; }

  // ---- identity ----
  // The identity (64 bytes) and X25519 (32 bytes) private keys, each made on
  // first use.
  base::Result<PrivateKeys> GetOrCreateKeys() override;
  // The local-network certificate and key (PEM), made on first use.
  base::Result<std::pair<std::string, std::string>> GetOrCreateLANCert();
  // The own user id; empty while the identity cannot be built (tried again
  // on the next call).
  std::string MyUserID();
  base::Result<> PinLANFingerprint(std::string_view room_id, std::string_view user_id,
                                   std::string_view fp);
  std::optional<std::string> KnownFingerprint(std::string_view room_id, std::string_view user_id);
  // The member was seen with the local-network hello bound to its connection;
  // kept with its pin (or without one), so that an unbound hello in its name
  // is refused, also after a restart.
  base::Result<> MarkLANBoundHello(std::string_view room_id, std::string_view user_id);
  bool LANBoundHello(std::string_view room_id, std::string_view user_id);

  // ---- rooms and members ----
  // Each room's last_seq is its last relay event in the stored numbering.
  base::Result<std::vector<teamproto::Room>> Rooms();
  // kNotFound when absent.
  base::Result<teamproto::Room> Room(std::string_view room_id);
  std::optional<std::string> RoomByHash(std::string_view hash);
  // A new room starts its relay cursor at the record's last_seq; a room saved
  // again keeps its cursor (only the sync moves it).
  base::Result<> SaveRoom(const teamproto::Room& room);
  // Writes the policy's assistant_read alone.
  base::Result<> SetRoomAssistantRead(std::string_view room_id, std::string_view mode);
  // Everything of the room, in one transaction.
  base::Result<> DeleteRoom(std::string_view room_id);
  // Every member with the name shown for it (see MemberName).
  base::Result<std::vector<Member>> Members(std::string_view room_id);
  // The names of the room's members by user id.
  base::Result<std::map<std::string, MemberName>> MemberNames(std::string_view room_id);
  base::Result<std::map<std::string, teamproto::Bytes>> MemberPubs(std::string_view room_id);
  bool IsMember(std::string_view room_id, std::string_view user_id);
  // Whether the member is new. A member whose 32-byte identity key does not
  // give its user id is refused ("teamchat: ключ участника не соответствует
  // его id"); its X25519 key is stored only with the proof asked for.
  base::Result<bool> SaveMember(std::string_view room_id, const Member& member,
                                X25519Proof proof = X25519Proof::kSignature);
  // Whether any member is new. Members refused as above are left out and
  // logged; the key check of CheckMemberKeys reports them.
  base::Result<bool> SaveMembers(std::string_view room_id, const std::vector<Member>& members);
  void NoteLANProfile(std::string_view room_id, std::string_view user_id, std::string_view profile);
  // For a peer admitted over the local network (its hello was verified).
  base::Result<std::vector<Member>> AddLANMember(std::string_view room_id, const Member& member);

  // ---- events and history ----
  // Stores an event once: a seq of 0 or less gets the next local negative
  // number; a relay copy (positive seq) of an event stored with a local
  // number takes the relay's number and content but keeps the stored path,
  // and the stored body when it brings none. Other repeats change nothing.
  base::Result<> SaveEvent(const RoomEvent& event);
  // The events of one room as the relay's pull gives them, and the room's new
  // relay cursor, all in one transaction (nothing is stored when any of it
  // fails). The pull's numbers win: an event stored under another number
  // (my own, as a post's answer had it) moves to the pulled one, keeping its
  // stored content; another event that holds a pulled number moves to the
  // next local number until its own copy is pulled.
  // The events carry the relay's numbers and `last_seq` is the relay's
  // cursor; both are stored in the room's numbering (see RelayNumbering).
  // Nothing is stored, and false is returned, when the cursor is no longer
  // `from` (the relay's numbering was started over meanwhile).
  base::Result<bool> SaveEvents(std::string_view room_id, const std::vector<RoomEvent>& events,
                                int64_t from, int64_t last_seq);
  // An event as the relay numbered it (a post's answer, a push), stored in
  // the room's numbering. An event already stored stays where it is, unless
  // it stands in the history from before the relay started over: sent again,
  // it takes its new number.
  base::Result<> SaveRelayEvent(RoomEvent event);
  // Whether the event is stored (under any number).
  base::Result<bool> HasEvent(std::string_view room_id, std::string_view event_id);
  // The room's relay numbering: the cursor (the relay's number of the last
  // event pulled) and where the relay's numbers begin in the stored ones.
  base::Result<RelayNumbering> Numbering(std::string_view room_id);
  // The relay lost the room's events and numbers from 1 again: the stored
  // history keeps its numbers, the relay's new numbers go above them, the
  // cursor goes back to the relay's start, the members it listed stay in the
  // room until it lists them again ("forgotten"), and what the relay may no
  // longer have is queued to go again: the user's own stored events that a
  // member may not have received (above the lowest delivered mark of the
  // others) and the failed items of the outbox. False when nothing changed
  // (already started over and nothing pulled since).
  base::Result<bool> RestartRelayNumbering(std::string_view room_id);
  // A stored event, else the queued copy in the outbox; kNotFound otherwise.
  base::Result<RoomEvent> Event(std::string_view room_id, std::string_view event_id);
  // The room's timeline: relay events after `since` (or the newest `limit`
  // for since 0), then, for since 0, the direct events and the unsent outbox
  // items, numbered after the highest relay number. A limit below 1 is 100.
  // A stored row that does not decode is left out and logged.
  base::Result<std::vector<RoomEvent>> Messages(std::string_view room_id, int64_t since,
                                                int64_t limit);
  // The timeline of Messages(room_id, 0, limit) as a listing shows it: each
  // body cut to at most its first `head_bytes` bytes (perhaps inside a
  // character; never more than kListingHeadMax), with the whole body's size
  // beside it, and no sealed copies or signatures. A stored event's head is
  // written beside it when the event is, so the rest of a long row is never
  // read; a row without one (stored by an older program) is read whole once
  // and its head written then.
  base::Result<std::vector<ListedEvent>> Listing(std::string_view room_id, int64_t limit,
                                                 size_t head_bytes);
  base::Result<int64_t> LastSeq(std::string_view room_id);
  // Whether an unsent (pending or failed) outbox item of the room holds the
  // event: the user's own, not yet delivered.
  base::Result<bool> QueuedByMe(std::string_view room_id, std::string_view event_id);
  // The author's stored events of the room that have payloads but no body,
  // in ascending seq; rows that do not decode are skipped.
  base::Result<std::vector<RoomEvent>> UndecryptedByAuthor(std::string_view room_id,
                                                           std::string_view user_id);
  // Sets the stored event's body, keeping everything else as stored, in one
  // hold; kNotFound for an unknown event.
  base::Result<> SetEventBody(std::string_view room_id, std::string_view event_id,
                              std::string_view body);
  base::Result<> UpdateLastSeq(std::string_view room_id, int64_t seq);

  // ---- key pins, trust and alerts ----
  base::Result<std::vector<Pin>> Pins(std::string_view room_id);
  base::Result<std::optional<Pin>> PinFor(std::string_view room_id, std::string_view user_id);
  // User id to "pending", "accepted" or "rejected" for every pin of the room.
  base::Result<std::map<std::string, std::string>> KeyStates(std::string_view room_id);
  // The trust state of a presented identity key.
  base::Result<std::string> KeyStateOf(std::string_view room_id, std::string_view user_id,
                                       std::string_view identity_pub);
  // Records the user's decision; kNotFound without a pin.
  base::Result<> SetPinAccepted(std::string_view room_id, std::string_view user_id, bool accept);
  // Who an event of the room may be sealed for. Members without a usable
  // identity or X25519 key are skipped (no_key), so one bad key never holds
  // the room's outbox.
  base::Result<teamchat::Recipients> Recipients(std::string_view room_id);
  // Alerts for a member list as the relay reports it, in member order. A
  // forged key is reported under the name its pin holds.
  base::Result<std::vector<KeyAlert>> CheckMemberKeys(std::string_view room_id,
                                                      const std::vector<Member>& members);
  // The alert for one presented key, if any.
  base::Result<std::optional<KeyAlert>> KeyAlertFor(std::string_view room_id,
                                                    std::string_view user_id,
                                                    std::string_view identity_pub);

  // ---- outbox ----
  base::Result<std::string> AddOutbox(std::string_view room_id, const RoomEvent& event);
  // Pending items, oldest first (created_at, then insertion).
  base::Result<std::vector<OutboxItem>> PendingOutbox();
  base::Result<std::vector<OutboxItem>> PendingOutboxByRoom(std::string_view room_id);
  // Pending and failed items of the room (those not yet known to the relay),
  // oldest first.
  base::Result<std::vector<OutboxItem>> OpenOutboxByRoom(std::string_view room_id);
  base::Result<> MarkOutboxNoRecipients(std::string_view id, bool flag);
  // The changed flags say whether anything was written.
  base::Result<bool> MarkOutboxWaitingDirect(std::string_view id, bool flag);
  base::Result<bool> MarkOutboxHeldKeys(std::string_view id, const std::vector<HeldKey>& keys);
  base::Result<bool> MarkOutboxSkippedKeys(std::string_view id, const std::vector<HeldKey>& keys);
  base::Result<> MarkOutboxSent(std::string_view id);
  // The attempt count after this failure.
  base::Result<int64_t> FailOutboxAttempt(std::string_view id, std::string_view error);
  // Why the item has not gone yet, without counting an attempt.
  base::Result<> NoteOutboxError(std::string_view id, std::string_view error);
  base::Result<> MarkOutboxFailed(std::string_view id);
  // Back to pending with no attempts: the item and every failed item of its
  // room, so that they go again in the order they were written.
  base::Result<> ResetOutbox(std::string_view id);
  // Takes back a failed item of the room (or a pending one refused at its
  // last attempt) that holds the event, with the
  // unsent items that refer to that event (its edits, reactions to it), in
  // one hold; the id of the failed item, or nullopt when no failed item holds
  // the event. Nothing of it ever reached the relay or a peer as far as the
  // outbox knows.
  base::Result<std::optional<std::string>> DropFailedOutbox(std::string_view room_id,
                                                            std::string_view event_id);
  // For the column names the store itself uses only; others are refused.
  base::Result<bool> MarkOutboxKeys(std::string_view id, std::string_view column,
                                    const std::vector<HeldKey>& keys);

  // ---- invites ----
  // The secret is held sealed, bound to its room; an older clear value is
  // read as it is. Saving replaces the secret and keeps created_at.
  base::Result<> SaveInvite(std::string_view room_id, std::string_view secret);
  // kNotFound when the room has no secret.
  base::Result<std::string> GetInvite(std::string_view room_id);
  // Found only when read without error and not empty.
  std::optional<std::string> InviteSecret(std::string_view room_id);
  // The room's secret: `fresh` is stored when the room has none (or an empty
  // one), then the stored one is read back, all under one hold, so two first
  // invitations at once both carry the secret that stays. A stored secret
  // that does not open is an error and is kept.
  base::Result<std::string> EnsureInvite(std::string_view room_id, std::string_view fresh);
  // When the newest code of the room was issued (Unix ms); 0 when none was.
  base::Result<> NoteInviteIssued(std::string_view room_id, int64_t issued_at_ms);
  int64_t InviteIssuedAt(std::string_view room_id);

  // ---- reply drafts ----
  base::Result<DraftItem> AddDraft(std::string_view room_id, std::string_view text);
  // Pending drafts of every room, oldest first; nullopt when there are none.
  base::Result<std::optional<std::vector<DraftItem>>> Drafts();
  // Marks a pending draft approved and gives it; kNotFound when no pending
  // draft has the id.
  base::Result<DraftItem> ApproveDraft(std::string_view id);
  // Marks the draft rejected whatever its state; an unknown id is no error.
  base::Result<> RejectDraft(std::string_view id);

  // ---- watermarks, presence, read position ----
  // A member's positions as the relay numbers them, stored in the room's
  // numbering (see RelayNumbering). Keeps the larger of each stored and new
  // position; true when one rose.
  base::Result<bool> SaveWatermark(std::string_view room_id, const teamproto::Watermark& mark);
  // nullopt when the room has none.
  base::Result<std::optional<std::vector<teamproto::Watermark>>> Watermarks(
      std::string_view room_id);
  base::Result<> SetDesiredPresence(std::string_view room_id, std::string_view status);
  // "online" when none is stored or the read fails.
  std::string DesiredPresence(std::string_view room_id);
  // A presence without a user id is ignored.
  base::Result<> SavePresence(std::string_view room_id, const teamproto::Presence& presence);
  // Empty (never null) when the room has none.
  base::Result<std::vector<teamproto::Presence>> Presence(std::string_view room_id);
  // The own read position only rises; the delivered one is left alone.
  base::Result<> SetMyReadSeq(std::string_view room_id, int64_t seq);
  // 0 when none is stored or the read fails.
  int64_t MyReadSeq(std::string_view room_id);
  // The own read position as the relay numbers it: 0 when it covers nothing
  // of the relay's present numbering (or cannot be read).
  int64_t MyRelayReadSeq(std::string_view room_id);
  base::Result<> SetReadReceipts(bool on);
  // On unless the setting holds a non-empty value other than "true".
  bool ReadReceipts();

  // ---- file uploads ----
  // A new record in state "uploading", created now.
  base::Result<> AddFileUpload(std::string_view file_id, std::string_view room_id,
                               std::string_view name, std::string_view mime, int64_t size,
                               std::string_view key);
  // kNotFound when absent; a sealed key that does not open is an error.
  base::Result<teamchat::FileUpload> GetFileUpload(std::string_view file_id);
  // No error when no record matches.
  base::Result<> SetFileUploadState(std::string_view file_id, std::string_view state);
  base::Result<> DeleteFileUpload(std::string_view file_id);
  // The room's stored "file" event with the file id and the highest seq;
  // kNotFound when there is none (an event still in the outbox is not found).
  base::Result<RoomEvent> EventByFileID(std::string_view room_id, std::string_view file_id);

  // ---- profile and transport mode ----
  // Stores the trimmed name ("Nemo" when blank) and writes it into the own
  // member and pin rows of every room, in one transaction.
  base::Result<> SetProfile(std::string_view name);
  // Whether a non-empty name is stored; false when the read fails.
  bool ProfileSet();
  // The stored name, "Nemo" when none is (or the read fails).
  std::string MyProfile();
  // "auto" when none is stored, unreadable or not a mode.
  std::string TransportMode();
  // Refuses a text ParseTransportMode refuses; stores nothing then.
  base::Result<> SetTransportMode(std::string_view mode);

 private:
  Store(std::filesystem::path path, std::unique_ptr<sqlite::Database> db, StoreOptions options);
  base::Result<> Init();
  base::Result<> BackfillPinsLocked(sqlite::Connection& conn);
  base::Result<teamproto::Bytes> ReadSecretLocked(sqlite::Connection& conn, std::string_view kind);
  base::Result<> WriteSecretLocked(sqlite::Connection& conn, std::string_view kind,
                                   std::string_view plain);
  base::Result<sqlite::Connection> Conn();
  int64_t Now() const;

  std::string MyProfileLocked(sqlite::Connection& conn);
  base::Result<std::string> OpenInviteLocked(std::string_view room_id, std::string_view stored);
  base::Result<bool> SaveMemberLocked(sqlite::Connection& conn, std::string_view room_id,
                                      const Member& member, std::string_view own_uid,
                                      X25519Proof proof);
  base::Result<std::vector<Member>> MembersLocked(sqlite::Connection& conn,
                                                  std::string_view room_id);
  // Pins a member's key on first sight (see PinState). The pinned name of a
  // trusted key changes only on the member's own word (`own_word`: the name
  // came signed by the member's key, or from the member itself).
  base::Result<int> PinMemberLocked(sqlite::Connection& conn, std::string_view room_id,
                                    std::string_view user_id, std::string_view identity_pub,
                                    std::string_view profile, bool own_word,
                                    std::string_view own_uid);

  // The statements that save events, prepared once per batch.
  struct EventWriter;
  // `pulled`: the event comes in the relay's own numbered order (a pull), so
  // its number is the truth (see SaveEvents).
  base::Result<> SaveEventLocked(EventWriter& writer, RoomEvent event, bool pulled = false);
  base::Result<RelayNumbering> NumberingLocked(sqlite::Connection& conn, std::string_view room_id);
  // Moves the event that holds `seq` in the room, unless it is `event_id`, to
  // the next local number.
  base::Result<> VacateSeqLocked(EventWriter& writer, std::string_view room_id, int64_t seq,
                                 std::string_view event_id);
  base::Result<int64_t> DirectSeqLocked(sqlite::Connection& conn, std::string_view room_id);
  // Messages, or with `head_bytes` the Listing's heads and sizes.
  base::Result<std::vector<ListedEvent>> Timeline(std::string_view room_id, int64_t since,
                                                  int64_t limit,
                                                  std::optional<size_t> head_bytes);
  base::Result<std::map<std::string, std::string>> KeyStatesLocked(sqlite::Connection& conn,
                                                                   std::string_view room_id);
  base::Result<std::vector<Pin>> PinsLocked(sqlite::Connection& conn, std::string_view room_id);
  base::Result<std::optional<Pin>> PinLocked(sqlite::Connection& conn, std::string_view room_id,
                                             std::string_view user_id);
  bool DuplicateProfileLocked(sqlite::Connection& conn, std::string_view room_id,
                              std::string_view profile, std::string_view leave_out,
                              std::string_view own_uid);
  std::string TransportModeLocked(sqlite::Connection& conn);
  base::Result<std::vector<OutboxItem>> PendingByRoomLocked(sqlite::Connection& conn,
                                                            std::string_view room_id);
  base::Result<> SetOutboxState(std::string_view id, std::string_view state);

  const std::filesystem::path path_;
  std::unique_ptr<sqlite::Database> db_;
  secrets::SecretBox* secrets_;
  std::function<int64_t()> now_ms_;
  const base::Context ctx_ = base::Context::Background();

  std::mutex uid_mu_;  // taken before mu_, never while holding it
  std::string uid_;    // guarded by uid_mu_
  std::mutex mu_;      // guards every use of the database
};

}  // namespace quorel::teamchat
