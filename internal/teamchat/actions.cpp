/*
 * Checks a user's action against the store, builds an event for it and puts that into the outbox.
 * Edits, reactions and ordinary deletions end in QueueEvent; SendMessage does the same steps
 * itself, because between adding the item and waking the sync service it has to note why the item
 * is held. Edit and delete pass CanModify first, while a reaction only needs a suitable target.
 * The functions keep no state of their own, so what one call leaves for the next is in the Store.
 */
#include "internal/teamchat/actions.h"

#include <algorithm>
#include <optional>

#include "internal/teamchat/new_events.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

// Includes edit, so an edit can refer to an earlier edit; a file, reaction or deletion is refused.
// CanModify and ReactToMessage share the rule but report it with different errors.
bool Modifiable(std::string_view kind) {
  return kind == "text" || kind == "edit" || kind == "assistant";
}

Result<RoomEvent> FindTarget(Store& store, std::string_view room_id, std::string_view event_id) {
  auto ev = store.Event(room_id, event_id);
  // Only a missing event gets the wording for the user; another store error passes unchanged, so a
  // failed read is not reported as an unknown event.
  if (!ev && ev.error().Is(base::kNotFound)) return base::Error(kErrEventNotFound);
  return ev;
}

}  // namespace

bool AllowedReaction(std::string_view emoji) {
  return std::find(std::begin(kAllowedReactions), std::end(kAllowedReactions), emoji) !=
         std::end(kAllowedReactions);
}

// The first check that matches names the status. With one undecided and one rejected key it is
// unconfirmed_key, and both lists are filled.
HoldReason OutboxHoldReason(Store& store, std::string_view room_id) {
  auto room = store.Room(room_id);
  if (!room) return {};
  if (room->relay_url.empty() && store.TransportMode() == kTransportRelay) {
    return {"no_channel", {}, {}};
  }
  auto rec = store.Recipients(room_id);
  if (!rec) return {};
  if (!rec->held.empty()) return {"unconfirmed_key", rec->held, rec->skipped};
  // One trusted key is enough to send: with one trusted and one skipped the status stays empty,
  // and the skipped key is only reported.
  if (rec->trusted.empty() && !rec->skipped.empty()) {
    return {"rejected_recipients", {}, rec->skipped};
  }
  // An empty member list gives no reason; a list holding only the user's own id, or blank ids,
  // means that nobody would receive the message.
  if (!rec->members.empty()) {
    const std::string own = store.MyUserID();
    const bool other = std::any_of(rec->members.begin(), rec->members.end(), [&](const Member& m) {
      return !m.user_id.empty() && m.user_id != own;
    });
    if (!other) return {"no_recipients", {}, rec->skipped};
  }
  return {"", {}, rec->skipped};
}

void Write(base::JsonWriter& w, const SendResult& r) {
  w.BeginObject().Field("id", r.id).Field("status", r.status);
  if (!r.held_keys.empty()) {
    w.Key("held_keys");
    teamproto::Write(w, r.held_keys);
  }
  if (!r.skipped_keys.empty()) {
    w.Key("skipped_keys");
    teamproto::Write(w, r.skipped_keys);
  }
  if (!r.fail_reason.empty()) w.Field("fail_reason", r.fail_reason);
  w.EndObject();
}

void Write(base::JsonWriter& w, const PolicyResult& r) {
  w.BeginObject().Field("room_id", r.room_id).Field("assistant_read", r.assistant_read).EndObject();
}

Result<SendResult> SendMessage(Store& store, Signals& signals, std::string_view room_id,
                               std::string_view text) {
  if (room_id.empty() || text.empty()) return base::Error(kErrSendFields);
  if (!store.Room(room_id)) return base::Error(kRoomNotFound);
  // After the lookup, so an unknown room is not marked; before the size test, so a refused text
  // still counts as activity.
  signals.MarkRoomActive(room_id);
  if (text.size() > kMaxMessageText) {
    // Refused, but not lost: the text stays the user's, with the reason.
    QUOREL_ASSIGN_OR_RETURN(RoomEvent event, NewTextEvent(room_id, ""));
    // NewTextEvent saw an empty text, so no check of its own can reject the long one before it is
    // kept.
    event.body = std::string(text);
    QUOREL_ASSIGN_OR_RETURN(std::string id, store.AddOutbox(room_id, event));
    QUOREL_RETURN_IF_ERROR(store.FailOutboxAttempt(id, kErrTextTooLarge.text));
    QUOREL_RETURN_IF_ERROR(store.MarkOutboxFailed(id));
    // No Wake here: a failed item gives the sync service nothing to send.
    signals.Publish(room_id, kHubMessage);
    SendResult r;
    r.id = std::move(id);
    r.status = "failed";
    r.fail_reason = std::string(kErrTextTooLarge.text);
    return r;
  }
  QUOREL_ASSIGN_OR_RETURN(RoomEvent event, NewTextEvent(room_id, text));
  QUOREL_ASSIGN_OR_RETURN(std::string id, store.AddOutbox(room_id, event));
  HoldReason reason = OutboxHoldReason(store, room_id);
  // Only this status has a flag on the item. no_channel appears in the result alone, and the key
  // lists record the other two.
  if (reason.status == "no_recipients") {
    QUOREL_RETURN_IF_ERROR(store.MarkOutboxNoRecipients(id, true));
  }
  if (!reason.held.empty()) QUOREL_RETURN_IF_ERROR(store.MarkOutboxHeldKeys(id, reason.held));
  if (!reason.skipped.empty()) {
    QUOREL_RETURN_IF_ERROR(store.MarkOutboxSkippedKeys(id, reason.skipped));
  }
  // Comes after the marks, so a service woken here finds them on the item. It is woken for a held
  // item too.
  signals.Wake();
  signals.Publish(room_id, kHubMessage);
  SendResult r;
  r.id = std::move(id);
  r.status = reason.status.empty() ? "queued" : reason.status;
  r.held_keys = std::move(reason.held);
  r.skipped_keys = std::move(reason.skipped);
  return r;
}

Result<std::string> QueueEvent(Store& store, Signals& signals, const RoomEvent& event) {
  QUOREL_ASSIGN_OR_RETURN(std::string id, store.AddOutbox(event.room_id, event));
  signals.Wake();
  signals.Publish(event.room_id, kHubMessage);
  return id;
}

Result<> CanModify(Store& store, std::string_view room_id, std::string_view event_id) {
  const std::string own = store.MyUserID();
  QUOREL_ASSIGN_OR_RETURN(RoomEvent ev, FindTarget(store, room_id, event_id));
  // Without the test for an empty own id, it would equal the blank author of an undelivered event
  // and make that count as the user's.
  bool mine = !own.empty() && ev.author_user_id == own;
  if (!mine && ev.author_user_id.empty()) {
    // The copy still in the outbox carries no author until delivery; it is
    // the user's own.
    QUOREL_ASSIGN_OR_RETURN(mine, store.QueuedByMe(room_id, event_id));
  }
  // Ownership is judged before kind: another member's file gives kErrNotOwn, the user's own
  // reaction kErrBadEventKind.
  if (!mine) return base::Error(kErrNotOwn);
  if (!Modifiable(ev.kind)) return base::Error(kErrBadEventKind);
  return Ok();
}

Result<std::string> EditMessage(Store& store, Signals& signals, std::string_view room_id,
                                std::string_view event_id, std::string_view text) {
  if (room_id.empty() || event_id.empty() || text.empty()) return base::Error(kErrEditFields);
  QUOREL_RETURN_IF_ERROR(CanModify(store, room_id, event_id));
  QUOREL_ASSIGN_OR_RETURN(RoomEvent event, NewEditEvent(room_id, event_id, text));
  return QueueEvent(store, signals, event);
}

Result<std::string> DeleteMessage(Store& store, Signals& signals, std::string_view room_id,
                                  std::string_view event_id) {
  if (room_id.empty() || event_id.empty()) return base::Error(kErrEventFields);
  QUOREL_RETURN_IF_ERROR(CanModify(store, room_id, event_id));
  // A message that failed to go is taken back here rather than deleted by
  // another event, which would wait behind it for good; the messages written
  // after it then go.
  QUOREL_ASSIGN_OR_RETURN(std::optional<std::string> dropped,
                          store.DropFailedOutbox(room_id, event_id));
  if (dropped) {
    signals.Wake();
    signals.Publish(room_id, kHubMessage);
    return *dropped;
  }
  QUOREL_ASSIGN_OR_RETURN(RoomEvent event, NewDeleteEvent(room_id, event_id));
  return QueueEvent(store, signals, event);
}

Result<std::string> ReactToMessage(Store& store, Signals& signals, std::string_view room_id,
                                   std::string_view event_id, std::string_view emoji,
                                   bool remove) {
  if (room_id.empty() || event_id.empty()) return base::Error(kErrEventFields);
  QUOREL_ASSIGN_OR_RETURN(RoomEvent target, FindTarget(store, room_id, event_id));
  if (!Modifiable(target.kind)) return base::Error(kErrBadReaction);
  if (!remove && !AllowedReaction(emoji)) return base::Error(kErrBadEmoji);
  QUOREL_ASSIGN_OR_RETURN(RoomEvent event, NewReactionEvent(room_id, event_id, emoji, remove));
  return QueueEvent(store, signals, event);
}

Result<> RetryMessage(Store& store, Signals& signals, std::string_view outbox_id) {
  if (outbox_id.empty()) return base::Error(kErrRetryIDField);
  QUOREL_RETURN_IF_ERROR(store.ResetOutbox(outbox_id));
  signals.Wake();
  return Ok();
}

Result<PolicyResult> SetRoomPolicy(Store& store, std::string_view room_id,
                                   std::string_view assistant_read) {
  if (room_id.empty()) return base::Error(kRoomNotFound);
  if (assistant_read != "enabled" && assistant_read != "mentions_only" &&
      assistant_read != "disabled") {
    return base::Error(kErrBadReadPolicy);
  }
  // An unknown room is refused by the store, so there is no lookup here.
  QUOREL_RETURN_IF_ERROR(store.SetRoomAssistantRead(room_id, assistant_read));
  return PolicyResult{std::string(room_id), std::string(assistant_read)};
}

}  // namespace quorel::teamchat
