/*
 * Builds the folded timeline in two passes. The first walks the events in the order given, appends
 * messages to the result and applies edits and deletions at once through their position in it;
 * reactions are only collected. The second writes the surviving reactions onto the messages. Since
 * references are resolved during the walk, an event takes effect only if its target came earlier
 * in the input.
 */
#include "internal/teamchat/fold.h"

#include <algorithm>
#include <unordered_map>

namespace quorel::teamchat {

std::vector<FoldedMessage> FoldTimeline(const std::vector<teamproto::RoomEvent>& events) {
  std::vector<FoldedMessage> out;
  std::unordered_map<std::string, size_t> index;  // message id -> position in out
  // An edit event's id -> the message it edits, so an edit of an edit lands
  // on the message.
  std::unordered_map<std::string, size_t> edit_target;
  // (target, author) -> emoji, in the order first reacted.
  std::map<std::pair<size_t, std::string>, std::string> reaction_of;
  std::vector<std::pair<size_t, std::string>> reaction_order;

  // Message ids are tried first, then edit ids. If e1 edits m1, a reference to e1 gives the
  // position of m1.
  auto resolve = [&](const std::string& id) -> std::optional<size_t> {
    if (auto it = index.find(id); it != index.end()) return it->second;
    if (auto it = edit_target.find(id); it != edit_target.end()) return it->second;
    return std::nullopt;
  };

  for (const teamproto::RoomEvent& e : events) {
    if (e.kind == "edit" || e.kind == "delete") {
      auto target = resolve(e.ref_event_id);
      if (!target) continue;
      FoldedMessage& m = out[*target];
      // The empty check keeps two events without an author from counting as the same author.
      if (e.author_user_id.empty() || e.author_user_id != m.event.author_user_id) continue;
      if (m.event.kind != "text" && m.event.kind != "assistant") continue;
      if (e.kind == "edit") {
        // Recorded even when the message is deleted, so later events that point at this edit still
        // find the message.
        edit_target[e.id] = *target;
        if (m.deleted) continue;
        m.event.body = e.body;
        m.edited = true;
      } else {
        m.deleted = true;
        m.event.body.clear();
      }
      continue;
    }
    if (e.kind == "reaction") {
      auto target = resolve(e.ref_event_id);
      if (!target || e.author_user_id.empty()) continue;
      const auto key = std::make_pair(*target, e.author_user_id);
      if (e.remove || e.body.empty()) {
        // The key stays in reaction_order, so reacting again after a withdrawal adds it a second
        // time.
        reaction_of.erase(key);
      } else {
        if (!reaction_of.contains(key)) reaction_order.push_back(key);
        reaction_of[key] = e.body;
      }
      continue;
    }
    // Taken before the push, so the size is the position the message is about to get.
    index[e.id] = out.size();
    out.push_back(FoldedMessage{e, false, false, {}});
  }
  for (const auto& key : reaction_order) {
    auto it = reaction_of.find(key);
    if (it == reaction_of.end()) continue;
    auto& users = out[key.first].reactions[it->second];
    // A user who reacted, withdrew and reacted again is in reaction_order twice; this check lists
    // them once.
    if (std::find(users.begin(), users.end(), key.second) == users.end()) {
      users.push_back(key.second);
    }
  }
  return out;
}

}  // namespace quorel::teamchat
