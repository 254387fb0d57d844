#pragma once
// The user's decision on a member's pinned key: accepting trusts the member
// from now on and opens what the member sent while undecided; rejecting drops
// the member's later events and leaves him out of encryption.

#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/teamchat/signals.h"
#include "internal/teamchat/store.h"

namespace quorel::teamchat {

// Records the decision (kNotFound without a pin: nothing else happens), opens
// the author's stored events on accept (a failure there is logged and the
// decision stands), wakes the sync service, publishes "message" then
// "members", and gives the room's pins as they are now.
base::Result<std::vector<Pin>> DecideKey(Store& store, Signals& signals, std::string_view room_id,
                                         std::string_view user_id, bool accept);

// Decrypts and stores the bodies of the author's undecrypted events; events
// that do not open are skipped and tried again at the next acceptance.
base::Result<> DecryptAuthorEvents(Store& store, std::string_view room_id,
                                   std::string_view user_id);

}  // namespace quorel::teamchat
