#pragma once
// DirectDelivery: a room's queued events straight to the members' machines
// found on the local network, and the receipt of such events from them.
// Deliver runs on the room's sync thread; Accept on the transport's
// connection threads. Thread-safe (the store and the path lock themselves).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/lan/transport.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/store.h"

namespace quorel::teamsync {

class LANPath;

// An item that peers were found for and none acknowledged: the items written
// after it were held back.
struct HeldSend {
  std::string item_id;
  std::string error;  // the last failed send's
};

class DirectDelivery {
 public:
  // `path` may be null (no direct path: Deliver does nothing).
  DirectDelivery(teamchat::Store& store, const teamchat::Crypto& crypto, LANPath* path,
                 teamchat::Hub& hub)
      : st_(store), cr_(crypto), path_(path), hub_(hub) {}

  // Delivers the room's pending items to the peers in the order they were
  // written (mode is the room's effective mode): a failed item, or one that
  // no peer acknowledged (then told in `held` when given), holds back the
  // later ones. Whether an item was delivered or a marker changed; a store,
  // encryption, signing or encoding error ends the work.
  base::Result<bool> Deliver(const base::Context& ctx, std::string_view room_id,
                             std::string_view mode, const std::vector<lan::LANPeer>& peers,
                             std::optional<HeldSend>* held = nullptr);
  // One data frame from a member's machine; every refusal is logged.
  void Accept(const lan::LANPeer& peer, std::string_view raw);

 private:
  teamchat::Store& st_;
  const teamchat::Crypto& cr_;
  LANPath* path_;
  teamchat::Hub& hub_;
};

}  // namespace quorel::teamsync
