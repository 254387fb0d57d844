#pragma once
// Hub: the in-process fan-out of team-chat change notices (a room and the kind
// of change, never room content) to the user interface, and Wake, through
// which code without a reference to the sync service asks for a pass at once.
// Thread-safe; publishing never waits on a slow subscriber.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/json.h"
#include "internal/teamchat/signals.h"

namespace quorel::teamchat {

struct KeyAlert;

// Kinds of notice besides kHubMessage and kHubMembers (signals.h).
inline constexpr std::string_view kHubTyping = "typing";
inline constexpr std::string_view kHubPresence = "presence";
inline constexpr std::string_view kHubWatermark = "watermark";
inline constexpr std::string_view kHubPath = "path";

// One notice; the data of the window event "teamchat". user_id, fp and
// profile are set for "typing" (user_id) and the key-alert kinds.
struct HubMsg {
  std::string room_id;
  std::string kind;
  std::string user_id;
  std::string fp;
  std::string profile;
  bool operator==(const HubMsg&) const = default;
};
// {room_id, kind, user_id?, fp?, profile?} (? = omitted when empty).
void Write(base::JsonWriter& w, const HubMsg& m);

using HubChan = base::Chan<HubMsg>;

class Hub {
 public:
  // Notices a subscriber may leave unread before it misses further ones.
  static constexpr size_t kSubscriberRoom = 64;

  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new channel with room for kSubscriberRoom notices. Shared between the
  // hub and the subscriber, so either may let go first.
  std::shared_ptr<HubChan> Subscribe();
  // Stops offering notices to the channel; the channel stays open. Unknown
  // channels are ignored.
  void Unsubscribe(const std::shared_ptr<HubChan>& ch);

  void Publish(std::string_view room_id, std::string_view kind);
  void PublishTyping(std::string_view room_id, std::string_view user_id);
  void PublishKeyAlert(const KeyAlert& alert);
  // Offers a copy to every subscriber without waiting: a subscriber whose
  // channel is full misses this notice, the others get it.
  void PublishMsg(const HubMsg& m);

  size_t Subscribers() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<HubChan>> subs_;  // guarded by mu_
};

// The process's one hub: the sync service and the team chat's actions
// publish to it, the desktop shell subscribes.
Hub& DefaultHub();

struct HubSubscription {
  std::shared_ptr<HubChan> events;
  std::function<void()> unsubscribe;
};
// Subscribes to DefaultHub().
HubSubscription SubscribeEvents();

// Stores the function Wake calls (the sync service's Wake); an empty one
// switches waking off. Whoever stores a function clears it before the object
// behind it goes away.
void SetWakeFunc(std::function<void()> fn);
// Asks for a sync pass at once; does nothing while no function is stored.
void Wake();

// Stores the function MarkRoomActive calls (the sync service's mark of local
// activity); an empty one switches it off. Cleared like the wake function.
void SetRoomActiveFunc(std::function<void(std::string_view room_id)> fn);
// Tells the direct path that the user acted in the room; does nothing for an
// empty room id or while no function is stored.
void MarkRoomActive(std::string_view room_id);

// The actions' signals as the program connects them: Wake, MarkRoomActive
// above and DefaultHub().
Signals& HubSignals();

}  // namespace quorel::teamchat
