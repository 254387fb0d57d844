#include "internal/teamassist/room_context.h"

#include <fmt/format.h>

#include "internal/teamassist/transcript.h"
#include "internal/teamchat/store.h"

namespace quorel::teamassist {

base::Result<std::string> BuildRoomContext(teamchat::Store& store, std::string_view room_id) {
  QUOREL_ASSIGN_OR_RETURN(teamproto::Room room, store.Room(room_id));
  std::string out =
      fmt::format("Комната: {} (id {})\nУчастники:", IndentContinuation(room.name), room.id);
  if (auto members = store.Members(room_id)) {
    // Names come from other members: a line break in one cannot start a line
    // of its own.
    for (const teamproto::Member& m : *members) {
      out += fmt::format(" {}[{}]", IndentContinuation(m.profile), IndentContinuation(m.role));
    }
  }
  out += fmt::format("\nПолитика ассистента: assistant_read={}, draft={}\n",
                     IndentContinuation(room.policy.assistant_read), room.policy.assistant_draft);
  return out;
}

}  // namespace quorel::teamassist
