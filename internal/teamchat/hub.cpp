// The team-chat event hub and the package's wake function.

#include "internal/teamchat/hub.h"

#include <algorithm>
#include <atomic>

#include "internal/teamchat/store.h"

namespace quorel::teamchat {
namespace {

// Written at start-up (and in tests), read by every Wake without a lock.
std::atomic<std::shared_ptr<const std::function<void()>>> g_wake_fn;
// Held like g_wake_fn: a null pointer means that no function is stored.
std::atomic<std::shared_ptr<const std::function<void(std::string_view)>>> g_room_active_fn;

class DefaultSignals final : public Signals {
 public:
  // The qualified name matters: a plain Wake() here would find this member and call itself without
  // end.
  void Wake() override { teamchat::Wake(); }
  void Publish(std::string_view room_id, std::string_view kind) override {
    DefaultHub().Publish(room_id, kind);
  }
  void MarkRoomActive(std::string_view room_id) override { teamchat::MarkRoomActive(room_id); }
};

}  // namespace

// room_id and kind are written even when empty; the other fields appear only with a value.
void Write(base::JsonWriter& w, const HubMsg& m) {
  w.BeginObject().Field("room_id", m.room_id).Field("kind", m.kind);
  if (!m.user_id.empty()) w.Field("user_id", m.user_id);
  if (!m.fp.empty()) w.Field("fp", m.fp);
  if (!m.profile.empty()) w.Field("profile", m.profile);
  w.EndObject();
}

std::shared_ptr<HubChan> Hub::Subscribe() {
  auto ch = std::make_shared<HubChan>(kSubscriberRoom);
  std::lock_guard lock(mu_);
  subs_.push_back(ch);
  return ch;
}

void Hub::Unsubscribe(const std::shared_ptr<HubChan>& ch) {
  std::lock_guard lock(mu_);
  // Compares pointers, so it removes this very channel and not one with equal contents.
  std::erase(subs_, ch);
}

void Hub::Publish(std::string_view room_id, std::string_view kind) {
  PublishMsg(HubMsg{std::string(room_id), std::string(kind), {}, {}, {}});
}

void Hub::PublishTyping(std::string_view room_id, std::string_view user_id) {
  PublishMsg(HubMsg{std::string(room_id), std::string(kHubTyping), std::string(user_id), {}, {}});
}

void Hub::PublishKeyAlert(const KeyAlert& alert) {
  PublishMsg(HubMsg{alert.room_id, alert.kind, alert.user_id, alert.fp, alert.profile});
}

void Hub::PublishMsg(const HubMsg& m) {
  std::lock_guard lock(mu_);
  // One lock covers the whole round, so two notices published at once reach the channels in the
  // same order. TrySend does not wait, which keeps the lock short, and its result is dropped
  // because a full channel just misses the notice.
  for (const auto& ch : subs_) ch->TrySend(m);
}

size_t Hub::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

Hub& DefaultHub() {
  // Built on first use, which C++ makes safe when several threads arrive together.
  static Hub hub;
  return hub;
}

HubSubscription SubscribeEvents() {
  Hub& hub = DefaultHub();
  auto ch = hub.Subscribe();
  // The closure keeps its own reference to the channel, so it can be called after events is reset.
  // The hub is static, so capturing it by reference is fine.
  return HubSubscription{ch, [&hub, ch] { hub.Unsubscribe(ch); }};
}

void SetWakeFunc(std::function<void()> fn) {
  // An empty function is stored as null. Wrapped in a pointer it would pass the test in Wake and
  // throw when called.
  if (!fn) {
    g_wake_fn.store(nullptr);
    return;
  }
  g_wake_fn.store(std::make_shared<const std::function<void()>>(std::move(fn)));
}

void Wake() {
  // The loaded pointer keeps the function alive during the call, even if SetWakeFunc replaces it
  // meanwhile.
  auto fn = g_wake_fn.load();
  if (fn) (*fn)();
}

void SetRoomActiveFunc(std::function<void(std::string_view room_id)> fn) {
  if (!fn) {
    g_room_active_fn.store(nullptr);
    return;
  }
  g_room_active_fn.store(
      std::make_shared<const std::function<void(std::string_view)>>(std::move(fn)));
}

void MarkRoomActive(std::string_view room_id) {
  if (room_id.empty()) return;
  // Loaded once, so the test and the call see the same function.
  auto fn = g_room_active_fn.load();
  if (fn) (*fn)(room_id);
}

Signals& HubSignals() {
  static DefaultSignals signals;
  return signals;
}

}  // namespace quorel::teamchat
