#pragma once
// Signals: what the team chat's actions tell the rest of the program. The
// composition root connects them to the sync service's wake, the event hub
// and the local-network activity mark; none of them may block.

#include <string_view>

namespace quorel::teamchat {

inline constexpr std::string_view kHubMessage = "message";  // a room's messages changed
inline constexpr std::string_view kHubMembers = "members";  // its members or keys changed

class Signals {
 public:
  virtual ~Signals() = default;
  // Asks the sync service for a pass now; dropped while one is pending.
  virtual void Wake() = 0;
  // Tells the page that something of the room changed (`kind` as above).
  virtual void Publish(std::string_view room_id, std::string_view kind) = 0;
  // The user acted in the room here; the "auto" path prefers the local
  // network for it a while.
  virtual void MarkRoomActive(std::string_view room_id) = 0;
};

// Signals that go nowhere (the team chat's sync is off).
Signals& NoSignals();

}  // namespace quorel::teamchat
