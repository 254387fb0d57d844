#pragma once
// Folds a room's timeline: edits, deletions and reactions onto the messages
// they point at, as every reader of the room must (the page has its own copy
// of these rules). An edit or deletion counts only when its author is the
// target's author; a reaction counts from anybody, one per author and target,
// the latest winning and a withdrawal removing it.

#include <map>
#include <string>
#include <vector>

#include "internal/teamproto/records.h"

namespace quorel::teamchat {

struct FoldedMessage {
  teamproto::RoomEvent event;  // the message; body is the latest valid edit's
  bool edited = false;
  bool deleted = false;  // body emptied; later edits do not bring it back
  // Emoji to the user ids that reacted with it, each list in timeline order.
  std::map<std::string, std::vector<std::string>> reactions;
};

// Messages (every event that is not an edit, delete or reaction) in timeline
// order. Events pointing at unknown targets are dropped.
std::vector<FoldedMessage> FoldTimeline(const std::vector<teamproto::RoomEvent>& events);

}  // namespace quorel::teamchat
