#pragma once
// The joiner's whole join over the local network: find the room's machines,
// ask each (the inviter first) to admit this user, merge the member lists
// they answer with and pin the certificates of those that admitted it.
// Runs on the caller's thread.

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/lan/transport.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/invite_code.h"
#include "internal/teamchat/store.h"
#include "internal/teamproto/records.h"

namespace quorel::lan {

inline constexpr base::Duration kJoinTimeout = 10s;
inline constexpr base::Duration kQueryTimeout = 5s;

// Finds the machines of a room (mDNS discovery is one).
class PeerFinder {
 public:
  virtual ~PeerFinder() = default;
  virtual base::Result<std::vector<LANPeer>> Find(const base::Context& ctx,
                                                  std::string_view room_id,
                                                  base::Duration timeout) = 0;
};

// Peers whose fingerprint equals the inviter's (any case) first, each group
// in its given order; unchanged for an empty inviter fingerprint.
std::vector<LANPeer> OrderLANPeers(std::vector<LANPeer> peers, std::string_view inviter_fp);

// The members to store (the joiner's own record included). A peer's member
// record for itself carries the keys of its signed hello. Errors as the
// messages say: "teamchat: прямой вход невозможен без профиля", "teamchat: в
// приглашении нет комнаты или секрета", "прямой вход недоступен: %w", "поиск в
// локальной сети: %w", "в локальной сети никто не отвечает — …", "никто не
// принял вход: %w".
base::Result<std::vector<teamproto::Member>> JoinLANRoom(const base::Context& ctx,
                                                         teamchat::Store* store,
                                                         const teamchat::Crypto* crypto,
                                                         const teamchat::Invite& invite,
                                                         PeerFinder& finder,
                                                         TransportOptions options = {});

// Whether JoinLANRoom failed because the room refused the invitation: every
// machine asked closed the join for a secret that does not match or for a
// room that takes no one in any more. A machine that could not be reached or
// failed otherwise makes it no refusal.
bool IsJoinRefusal(const base::Error& e);

}  // namespace quorel::lan
