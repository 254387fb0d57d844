/*
 * Records whether a member's key is accepted in a room and, on acceptance, decrypts that author's
 * stored events before signalling the change and returning the room's pins.
 */
#include "internal/teamchat/key_decision.h"

#include "internal/base/log.h"
#include "internal/teamchat/crypto.h"

namespace quorel::teamchat {

base::Result<std::vector<Pin>> DecideKey(Store& store, Signals& signals, std::string_view room_id,
                                         std::string_view user_id, bool accept) {
  QUOREL_RETURN_IF_ERROR(store.SetPinAccepted(room_id, user_id, accept));
  if (accept) {
    // A failure here is only logged: the decision is already stored, so the signals and the pins
    // must still follow.
    if (auto r = DecryptAuthorEvents(store, room_id, user_id); !r) {
      base::Log("team-chat", "keys: не удалось дочитать события автора {} комнаты {}: {}", user_id,
                room_id, r.error().What());
    }
  }
  signals.Wake();
  signals.Publish(room_id, kHubMessage);
  signals.Publish(room_id, kHubMembers);
  return store.Pins(room_id);
}

// Bodies are saved one by one, so a failed write ends the run but keeps the earlier ones.
base::Result<> DecryptAuthorEvents(Store& store, std::string_view room_id,
                                   std::string_view user_id) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<RoomEvent> events,
                          store.UndecryptedByAuthor(room_id, user_id));
  if (events.empty()) return base::Ok();
  QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<Crypto> crypto, Crypto::New(store));
  for (const RoomEvent& e : events) {
    auto body = crypto->Decrypt(e);
    if (!body) continue;  // not sealed for us, or damaged: stays as it is
    QUOREL_RETURN_IF_ERROR(store.SetEventBody(room_id, e.id, *body));
  }
  return base::Ok();
}

}  // namespace quorel::teamchat
