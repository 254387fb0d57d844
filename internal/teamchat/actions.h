#pragma once
// The user's actions on a room's messages: send, edit, delete, react, retry
// and the room's assistant-read policy. Each checks its input, queues a new
// event in the outbox, wakes the sync service and tells the page; none talks
// to the network. Nothing is queued when a check fails. Safe on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/teamchat/new_events.h"
#include "internal/teamchat/signals.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {

inline constexpr base::ErrorId kErrSendFields{"room_id и text обязательны"};
inline constexpr base::ErrorId kErrEditFields{"room_id, event_id и text обязательны"};
inline constexpr base::ErrorId kErrEventFields{"room_id и event_id обязательны"};
inline constexpr base::ErrorId kErrEventNotFound{"событие не найдено"};
inline constexpr base::ErrorId kErrNotOwn{"можно править/удалять только свои сообщения"};
inline constexpr base::ErrorId kErrBadEventKind{"этот тип события нельзя править/удалять"};
inline constexpr base::ErrorId kErrBadReaction{"этот тип события нельзя реагировать"};
inline constexpr base::ErrorId kErrBadEmoji{"эмодзи вне whitelist реакций"};
inline constexpr base::ErrorId kErrRetryIDField{"id обязателен"};
inline constexpr base::ErrorId kErrBadReadPolicy{
    "assistant_read: ожидается enabled, mentions_only или disabled"};
// An unknown room is kRoomNotFound ("комната не найдена", store.h).

// The reactions that may be added, compared byte for byte.
inline constexpr std::string_view kAllowedReactions[] = {
    "\U0001F44D",                      // 👍
    "\u2764\uFE0F\U0001F525",          // ❤️🔥, no joiner: 10 bytes
    "\u2764\uFE0F",                    // ❤️
    "\U0001F525",                      // 🔥
    "\U0001F44F",                      // 👏
    "\U0001F389",                      // 🎉
    "\U0001F64F",                      // 🙏
    "\U0001F604",                      // 😄
    "\U0001F62E",                      // 😮
    "\U0001F622",                      // 😢
};
bool AllowedReaction(std::string_view emoji);

// Why a new message of the room cannot go to everyone.
struct HoldReason {
  std::string status;  // "no_channel", "unconfirmed_key", "rejected_recipients",
                       // "no_recipients" or empty
  std::vector<HeldKey> held;
  std::vector<HeldKey> skipped;
};
// Reads the room and its recipients; an unreadable room or recipient list
// gives an empty reason. Writes nothing.
HoldReason OutboxHoldReason(Store& store, std::string_view room_id);

struct SendResult {
  std::string id;      // the outbox item
  std::string status;  // the hold status, "queued", or "failed" for a refused text
  std::vector<HeldKey> held_keys;
  std::vector<HeldKey> skipped_keys;
  std::string fail_reason;  // why a refused text cannot go
};
// {id, status, held_keys, skipped_keys and fail_reason only when not empty}.
void Write(base::JsonWriter& w, const SendResult& r);

// Queues the text unchanged (not trimmed) and records on the item why it is
// held. An empty room id or text is kErrSendFields; an unknown room
// kRoomNotFound. A text above kMaxMessageText is kept as a failed item with
// kErrTextTooLarge's words as its reason (status "failed"), so the user
// still has it, with «Повторить» and «Удалить», until deleting it.
base::Result<SendResult> SendMessage(Store& store, Signals& signals, std::string_view room_id,
                                     std::string_view text);
// Both give the outbox item id. Deleting a message of the user's that failed
// to go takes its outbox item back (and the unsent items referring to it)
// instead of queueing a deletion; the id is then the taken item's.
base::Result<std::string> EditMessage(Store& store, Signals& signals, std::string_view room_id,
                                      std::string_view event_id, std::string_view text);
base::Result<std::string> DeleteMessage(Store& store, Signals& signals, std::string_view room_id,
                                        std::string_view event_id);
// Anybody may react to a text, edit or assistant event; the target is checked
// before the emoji; a withdrawal's emoji is not checked.
base::Result<std::string> ReactToMessage(Store& store, Signals& signals, std::string_view room_id,
                                         std::string_view event_id, std::string_view emoji,
                                         bool remove);
// Puts the item back to pending and wakes the sync service.
base::Result<> RetryMessage(Store& store, Signals& signals, std::string_view outbox_id);

struct PolicyResult {
  std::string room_id;
  std::string assistant_read;
};
void Write(base::JsonWriter& w, const PolicyResult& r);
// Stays on this device: no wake, no notice.
base::Result<PolicyResult> SetRoomPolicy(Store& store, std::string_view room_id,
                                         std::string_view assistant_read);

// Queues an event of the user's and tells the sync service and the page.
base::Result<std::string> QueueEvent(Store& store, Signals& signals,
                                     const teamproto::RoomEvent& event);
// None when the user may edit or delete the event: it is his own (a stored
// event he wrote, or one still in his outbox) of kind text, edit or assistant.
base::Result<> CanModify(Store& store, std::string_view room_id, std::string_view event_id);

}  // namespace quorel::teamchat
