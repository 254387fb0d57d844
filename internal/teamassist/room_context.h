#pragma once
// The room header that opens the user message of every summary, answer and
// draft: the room's name and id, its members by display name and role, and
// the assistant policy. Safe on any thread.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::teamchat {
class Store;
}  // namespace quorel::teamchat

namespace quorel::teamassist {

// "Комната: <name> (id <id>)\nУчастники: <profile>[<role>] …\nПолитика
// ассистента: assistant_read=<value>, draft=<true|false>\n". The room lookup's
// error is returned; members that cannot be read count as none.
base::Result<std::string> BuildRoomContext(teamchat::Store& store, std::string_view room_id);

}  // namespace quorel::teamassist
