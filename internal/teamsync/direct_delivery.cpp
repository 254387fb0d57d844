/*
 * Carries a room's messages straight between LAN neighbours. Deliver walks the pending outbox,
 * notes on each item why it can't go yet, or encrypts and signs it and offers the frame to the
 * peers. Accept is the receiving end: it checks membership, authorship, key state and signature
 * before it decrypts, stores and announces an event. Both work on the same store, which also pins
 * each peer's fingerprint.
 */
#include "internal/teamsync/direct_delivery.h"

#include "internal/base/log.h"
#include "internal/teamsync/lan_path.h"

namespace quorel::teamsync {

// The result tells whether an item's marks changed or a peer took an item, not whether the outbox
// is empty. An error return leaves the changes already made to earlier items in place.
base::Result<bool> DirectDelivery::Deliver(const base::Context& ctx, std::string_view room_id,
                                           std::string_view mode,
                                           const std::vector<lan::LANPeer>& peers,
                                           std::optional<HeldSend>* held) {
  // Cleared before the early returns, so the caller can't read a result left from an earlier pass.
  if (held != nullptr) held->reset();
  if (path_ == nullptr) return false;
  // A failed item waits for the user without holding the ones after it.
  QUOREL_ASSIGN_OR_RETURN(std::vector<teamchat::OutboxItem> items, st_.PendingOutboxByRoom(room_id));
  if (items.empty()) return false;
  QUOREL_ASSIGN_OR_RETURN(teamchat::Recipients rcpt, st_.Recipients(room_id));
  const std::string& me = cr_.UserID();
  size_t others = 0;
  for (const teamproto::Member& m : rcpt.members) {
    if (!m.user_id.empty() && m.user_id != me) ++others;
  }
  const bool lan_mode = mode == teamchat::kTransportLAN;
  bool dirty = false;
  for (const teamchat::OutboxItem& item : items) {
    if (others == 0) {
      // Marking just once keeps repeated passes over a room without other members from reporting a
      // change each time.
      if (!item.no_recipients) {
        QUOREL_RETURN_IF_ERROR(st_.MarkOutboxNoRecipients(item.id, true));
        dirty = true;
      }
      continue;
    }
    // One held key stops the item even when other members are trusted: with two trusted and one
    // held, nobody gets it in this pass. This must come before the check for trusted recipients.
    if (!rcpt.held.empty()) {
      QUOREL_ASSIGN_OR_RETURN(bool changed, st_.MarkOutboxHeldKeys(item.id, rcpt.held));
      dirty = dirty || changed;
      continue;
    }
    if (rcpt.trusted.empty()) {
      QUOREL_ASSIGN_OR_RETURN(bool changed, st_.MarkOutboxSkippedKeys(item.id, rcpt.skipped));
      dirty = dirty || changed;
      continue;
    }
    if (peers.empty()) {
      // In other modes the lack of neighbours says nothing about the item, so its mark is left
      // alone.
      if (lan_mode) {
        QUOREL_ASSIGN_OR_RETURN(bool changed, st_.MarkOutboxWaitingDirect(item.id, true));
        dirty = dirty || changed;
      }
      continue;
    }
    teamproto::RoomEvent event = item.event;
    if (event.author_user_id.empty()) event.author_user_id = me;
    // Kept aside because the event's body is cleared before signing, while the local copy saved
    // below needs the text.
    const teamproto::Bytes plain = event.body;
    QUOREL_RETURN_IF_ERROR(cr_.Encrypt(event, rcpt.trusted));
    // Cleared before the frame is built, so the text leaves only in its encrypted payloads.
    event.body.clear();
    QUOREL_RETURN_IF_ERROR(cr_.Sign(event));
    const std::string frame = EncodeDirectFrame(DirectFrame{std::string(room_id), event});
    int acks = 0;
    std::string last_error;
    for (const lan::LANPeer& peer : peers) {
      auto seen = path_->Send(ctx, room_id, peer, frame);
      if (!seen) {
        last_error = seen.error().What();
        continue;
      }
      // A peer whose fingerprint can't be pinned doesn't count as having taken the message, though
      // the send itself went through.
      if (auto pin = st_.PinLANFingerprint(room_id, seen->user_id, seen->fingerprint); !pin) {
        base::Log("team-chat lan", "комната {}: сосед {}: {}", room_id, seen->user_id,
                  pin.error().What());
        last_error = pin.error().What();
        continue;
      }
      ++acks;
    }
    // One acknowledgement is enough: with three peers, one unreachable, one refused at pinning and
    // one accepted, acks is 1 and the item counts as delivered.
    if (acks > 0) {
      dirty = true;
      // Only LAN mode closes the item here; in other modes it is not marked sent by this pass.
      if (lan_mode) {
        QUOREL_RETURN_IF_ERROR(st_.MarkOutboxSent(item.id));
        QUOREL_ASSIGN_OR_RETURN(bool changed, st_.MarkOutboxWaitingDirect(item.id, false));
        (void)changed;
        teamproto::RoomEvent mine = event;
        mine.body = plain;
        mine.seq = 0;
        mine.path = "lan";
        mine.skipped_keys = rcpt.skipped;
        QUOREL_RETURN_IF_ERROR(st_.SaveEvent(mine));
      }
      continue;
    }
    if (lan_mode) {
      QUOREL_ASSIGN_OR_RETURN(bool changed, st_.MarkOutboxWaitingDirect(item.id, true));
      dirty = dirty || changed;
    }
    // Nobody took it: the later items wait behind it.
    if (held != nullptr) *held = HeldSend{item.id, last_error};
    // Unlike the skips above, this ends the pass to keep the order. If the second of three items
    // is not taken, the first has gone, the second is reported in held and the third is not tried.
    break;
  }
  return dirty;
}

void DirectDelivery::Accept(const lan::LANPeer& peer, std::string_view raw) {
  auto frame = DecodeDirectFrame(raw);
  if (!frame) {
    base::Log("team-chat lan", "кадр соседа {} отброшен: {}", peer.user_id, frame.error().What());
    return;
  }
  const std::string& room = frame->room_id;
  teamproto::RoomEvent& e = frame->event;
  if (!st_.IsMember(room, peer.user_id)) {
    base::Log("team-chat lan", "комната {}: кадр от не участника {} отброшен", room, peer.user_id);
    return;
  }
  // Membership was checked for the frame's room, so the event must name that same room. The author
  // must be the peer itself, so a neighbour can't pass on another member's event.
  if (e.room_id != room || e.author_user_id != peer.user_id) {
    base::Log("team-chat lan", "комната {}: событие {} не от опознанного соседа {}", room, e.id,
              peer.user_id);
    return;
  }
  auto pubs = st_.MemberPubs(room);
  if (!pubs) return;
  auto pub = pubs->find(e.author_user_id);
  if (pub == pubs->end() || pub->second.empty()) {
    base::Log("team-chat lan", "комната {}: у автора {} нет ключа", room, e.author_user_id);
    return;
  }
  auto states = st_.KeyStates(room);
  if (!states) return;
  auto sit = states->find(e.author_user_id);
  // A member without a stored state counts as pending, which is not refused here; the text is
  // decrypted only if Trusted accepts the state.
  const std::string state = sit == states->end() ? std::string(teamchat::kKeyPending) : sit->second;
  if (state == teamchat::kKeyRejected) {
    base::Log("team-chat lan", "событие {} комнаты {} не принято: ключ автора {} отклонён человеком",
              e.id, room, e.author_user_id);
    return;
  }
  // Runs before the body and path are changed below, so the signature is checked against the event
  // as it arrived.
  if (auto ok = teamchat::VerifyEvent(e, pub->second); !ok) {
    base::Log("team-chat lan", "событие {} комнаты {} отклонено: {}", e.id, room,
              ok.error().What());
    return;
  }
  // Text sent in the clear is dropped; the body can come only from Decrypt. If the key is not
  // trusted or decryption fails, the event is still stored, with an empty body.
  e.body.clear();
  const bool has_payloads = e.payloads && !e.payloads->empty();
  if (has_payloads && teamchat::Trusted(state)) {
    auto plain = cr_.Decrypt(e);
    if (plain) {
      e.body = std::move(*plain);
    } else {
      base::Log("team-chat lan", "событие {} комнаты {}: не удалось расшифровать: {}", e.id, room,
                plain.error().What());
    }
  }
  // Pinning waits until the signature has passed, so a frame that fails verification can't pin a
  // fingerprint. If pinning fails, the event is dropped.
  if (auto pin = st_.PinLANFingerprint(room, peer.user_id, peer.fingerprint); !pin) {
    base::Log("team-chat lan", "комната {}: сосед {}: {}", room, peer.user_id, pin.error().What());
    return;
  }
  e.path = "lan";
  if (auto saved = st_.SaveEvent(e); !saved) {
    base::Log("team-chat lan", "событие {} комнаты {} не сохранено: {}", e.id, room,
              saved.error().What());
    return;
  }
  if (path_ != nullptr) path_->MarkDirect(room);
  // Published after the save, so a listener that reads the store on this signal can find the
  // event.
  hub_.Publish(room, teamchat::kHubMessage);
  if (path_ == nullptr) return;
  // The status is noted under the mode the room's passes use, so a receipt
  // and the next pass agree on what was shown.
  const std::string global = st_.TransportMode();
  auto stored = st_.Room(room);
  // If the room can't be read, the global mode stands in for it.
  const std::string mode = stored ? EffectiveMode(global, *stored) : global;
  if (path_->NoteStatus(room, mode)) hub_.Publish(room, teamchat::kHubPath);
}

}  // namespace quorel::teamsync
