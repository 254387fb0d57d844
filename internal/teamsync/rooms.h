#pragma once
// Rooms and invitations: creating a room (registered on its relay when it has
// one), making an invite code for it and joining a room from a pasted
// invitation. The desktop shell and the assistant's team_chat tool call these.
//
// An invite code is a bearer credential: no log line and no error text here
// quotes a code or a secret. No store lock is held across a network call;
// every network step has a deadline under the caller's context.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/relay/client.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/invite_code.h"
#include "internal/teamchat/store.h"
#include "internal/teamproto/records.h"

namespace quorel::teamsync {

using namespace std::chrono_literals;

// The environment variable naming the relay of rooms created without one.
inline constexpr std::string_view kRelayURLVar = "TEAMCHAT_RELAY_URL";
// Deadlines of the network steps.
inline constexpr base::Duration kRelayStepTimeout = 5s;
// In the cause chain of a join whose invitation was refused, by its code
// (unreadable, expired, not a code, an address not allowed), by the relay or
// by every machine of the room asked on the local network: the caller's
// fault, not the network's.
inline constexpr base::ErrorId kInviteRefused{"приглашение не принято"};
inline constexpr base::Duration kLANJoinTimeout = 10s;
// The start of the refusal of a relay address this program never reaches,
// when a room is created with it and when an invitation names it; the
// address rule's cause follows.
inline constexpr std::string_view kRelayAddressNotTaken = "адрес сервера обмена не принят";

inline constexpr std::string_view kErrNothingToInvite =
    "комната без relay_url, а прямой вход недоступен — приглашать нечем";

// Knobs of the room operations; the defaults are the production ones.
struct RoomOptions {
  relay::RelayOptions relay;
  // Unix milliseconds; the system clock when empty.
  std::function<int64_t()> now_ms;
  // The fingerprint of this installation's local-network certificate (64
  // lower-case hex characters). Empty: the direct path is not available, and
  // codes carry no fingerprint.
  std::function<base::Result<std::string>()> lan_fingerprint;
  // The join over the local network with the whole invitation; the room's
  // member list. Empty: the direct path is not available.
  std::function<base::Result<std::vector<teamproto::Member>>(const base::Context&,
                                                             const teamchat::Invite&)>
      join_lan;
  base::Duration relay_timeout = kRelayStepTimeout;
  base::Duration lan_timeout = kLANJoinTimeout;
};

// `options` with this installation's direct path: codes carry the
// fingerprint of its LAN certificate (made in the store on first use) and a
// join goes over the local network (mDNS discovery through the desktop's
// avahi-daemon) where the relay cannot take it. Borrows the store and the
// identity, which must outlive the options.
RoomOptions WithDirectPath(teamchat::Store& store, const teamchat::Crypto& identity,
                           RoomOptions options = {});

// A new invite secret: 16 random bytes as 32 lower-case hex characters.
std::string NewSecret();

// The policy of a room the desktop shell creates: assistant_read
// "mentions_only", drafts on, no auto-send, no retention.
teamproto::RoomPolicy ShellRoomPolicy();

// The relay built into this program for rooms created without one (a build
// setting; empty by default).
std::string_view DefaultRelayURL();

// The relay of a room the desktop shell creates: the requested address, else
// TEAMCHAT_RELAY_URL, else the built-in default; whichever is chosen must pass
// ValidateRelayURL (an address it refuses is kRelayAddressRefused, said as
// kRelayAddressNotTaken and its cause; other errors are returned as they
// are). Empty when none is set:
// the room is then made without a relay.
base::Result<std::string> ChooseRoomRelay(const base::Context& ctx, std::string_view requested,
                                          const RoomOptions& options = {});

struct CreatedRoom {
  teamproto::Room room;
  bool relay_ok = false;  // a relay address was given and the relay accepted the room
};

// Creates a room with the user as its owner. With a relay address: a new
// invite secret, the room registered on the relay under `ctx` (a failure is
// logged and the room is made locally all the same, keeping the address),
// then the secret saved. Without one, no secret is made. Store errors are
// returned as they are.
base::Result<CreatedRoom> CreateRoomStatusCtx(const base::Context& ctx, teamchat::Store& store,
                                              const teamchat::Crypto& identity,
                                              std::string_view name, std::string_view relay_url,
                                              const teamproto::RoomPolicy& policy,
                                              const RoomOptions& options = {});
base::Result<teamproto::Room> CreateRoom(teamchat::Store& store, const teamchat::Crypto& identity,
                                         std::string_view name, std::string_view relay_url,
                                         const teamproto::RoomPolicy& policy,
                                         const RoomOptions& options = {});

// An invite code for the room, valid 14 days over the room's one secret (made
// on the first invitation). A relay room is registered on its relay again
// first (5 seconds); when that fails the code is still made if the direct
// path exists, else "relay недоступен: <relay's error>". Records when the
// code was issued.
base::Result<std::string> CreateInviteCtx(const base::Context& ctx, teamchat::Store& store,
                                          const teamchat::Crypto& identity,
                                          std::string_view room_id,
                                          const RoomOptions& options = {});
base::Result<std::string> CreateInvite(teamchat::Store& store, const teamchat::Crypto& identity,
                                       std::string_view room_id, const RoomOptions& options = {});

// Joins the room of the invitation found in `code` (free text): through its
// relay first (5 seconds, the relay address checked first: an address the
// rules refuse refuses the invitation, "приглашение не принято: <why>"), else over the
// local network when the invitation allows it (10 seconds); then saves the
// room, its secret and its members. A refused invitation carries
// kInviteRefused; a relay that refused it alone gives "сервер обмена не принял
// приглашение: <relay's error>", one that cannot be reached "relay
// недоступен: <error>".
base::Result<teamproto::Room> JoinRoomByCodeCtx(const base::Context& ctx, teamchat::Store& store,
                                                const teamchat::Crypto& identity,
                                                std::string_view code,
                                                const RoomOptions& options = {});
base::Result<teamproto::Room> JoinRoomByCode(teamchat::Store& store,
                                             const teamchat::Crypto& identity,
                                             std::string_view code,
                                             const RoomOptions& options = {});

}  // namespace quorel::teamsync
