/*
 * Builds the room events for user actions, and supplies a signal sink that does nothing and a
 * millisecond clock. The text builder does the shared work: size check, fresh id, room and time.
 * Edits, deletions and reactions start from its result, then replace the kind and add the id of
 * the event they act on.
 */
#include "internal/teamchat/new_events.h"

#include <chrono>

#include "internal/teamchat/signals.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {
namespace {

class NullSignals final : public Signals {
 public:
  void Wake() override {}
  void Publish(std::string_view, std::string_view) override {}
  void MarkRoomActive(std::string_view) override {}
};

}  // namespace

// Built on first use and shared by all callers, which is fine as it holds no state.
Signals& NoSignals() {
  static NullSignals none;
  return none;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<teamproto::RoomEvent> NewTextEvent(std::string_view room_id, std::string_view text) {
  // Counts bytes, not characters: 1,048,576 bytes pass and one more is refused. Edits and
  // reactions inherit the limit.
  if (text.size() > kMaxMessageText) return base::Error(kErrTextTooLarge);
  teamproto::RoomEvent e;
  QUOREL_ASSIGN_OR_RETURN(e.id, NewID());
  e.room_id = std::string(room_id);
  e.kind = "text";
  e.body = std::string(text);
  e.created_at = NowMillis();
  return e;
}

base::Result<teamproto::RoomEvent> NewEditEvent(std::string_view room_id,
                                                std::string_view target_id,
                                                std::string_view text) {
  QUOREL_ASSIGN_OR_RETURN(teamproto::RoomEvent e, NewTextEvent(room_id, text));
  e.kind = "edit";
  e.ref_event_id = std::string(target_id);
  return e;
}

base::Result<teamproto::RoomEvent> NewDeleteEvent(std::string_view room_id,
                                                  std::string_view target_id) {
  // Empty text passes the size check, so only NewID can fail here.
  QUOREL_ASSIGN_OR_RETURN(teamproto::RoomEvent e, NewTextEvent(room_id, ""));
  e.kind = "delete";
  e.ref_event_id = std::string(target_id);
  return e;
}

base::Result<teamproto::RoomEvent> NewReactionEvent(std::string_view room_id,
                                                    std::string_view target_id,
                                                    std::string_view emoji, bool remove) {
  QUOREL_ASSIGN_OR_RETURN(teamproto::RoomEvent e, NewTextEvent(room_id, remove ? "" : emoji));
  e.kind = "reaction";
  e.ref_event_id = std::string(target_id);
  e.remove = remove;
  return e;
}

}  // namespace quorel::teamchat
