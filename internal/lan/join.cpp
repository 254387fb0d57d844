/*
 * Joins a room by asking the machines found on the local network and merging the member lists they
 * return. JoinLANRoom loads the identity, finds peers, puts the inviter's machine first through
 * OrderLANPeers, then contacts them one after another. One acceptance is enough for success; if
 * there is none, the last error becomes the cause. When each peer refused the invitation, the
 * error carries a marker that IsJoinRefusal reads.
 */
#include "internal/lan/join.h"

#include <map>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::lan {
namespace {

// Set on JoinLANRoom's error when every machine asked refused the invitation.
struct EveryMachineRefused {};

// Whether one machine's answer to a join refused the invitation, as its close
// tells.
bool RefusedInvitation(const base::Error& e) {
  // An error without close information, such as a failed pin or connection that carries none, does
  // not count as a refusal.
  const CloseInfo* close = e.Payload<CloseInfo>();
  if (close == nullptr) return false;
  if (close->code == kCloseBadProof) return true;
  // This code alone is not enough; the reason text must also contain kJoinClosedReason.
  return close->code == kCloseBadHello &&
         close->reason.find(kJoinClosedReason) != std::string::npos;
}

}  // namespace

// Moves the peers with the inviter's fingerprint to the front and keeps the order within both
// groups: A, B, C with inviter C becomes C, A, B. If none matches, the order stays as it was.
std::vector<LANPeer> OrderLANPeers(std::vector<LANPeer> peers, std::string_view inviter_fp) {
  if (inviter_fp.empty()) return peers;
  const std::string want = base::ToLowerAscii(inviter_fp);
  std::vector<LANPeer> first, rest;
  for (LANPeer& p : peers) {
    (base::ToLowerAscii(p.fingerprint) == want ? first : rest).push_back(std::move(p));
  }
  first.insert(first.end(), std::make_move_iterator(rest.begin()),
               std::make_move_iterator(rest.end()));
  return first;
}

base::Result<std::vector<teamproto::Member>> JoinLANRoom(const base::Context& ctx,
                                                         teamchat::Store* store,
                                                         const teamchat::Crypto* crypto,
                                                         const teamchat::Invite& invite,
                                                         PeerFinder& finder,
                                                         TransportOptions options) {
  if (store == nullptr || crypto == nullptr) {
    return base::MakeError("teamchat: прямой вход невозможен без профиля");
  }
  if (invite.room_id.empty() || invite.invite_secret.empty()) {
    return base::MakeError("teamchat: в приглашении нет комнаты или секрета");
  }
  StoreKeyStore keys(*store);
  auto id = LoadOrCreateLANIdentity(keys);
  if (!id) {
    return base::Error::WithCause(
        fmt::format("прямой вход недоступен: {}", id.error().What()), id.error());
  }
  CryptoSigner signer(*crypto);
  StoreDirectory dir(*store);
  // The transport receives the addresses of `id`, `signer` and `dir`. They are declared before it,
  // so they are destroyed after it.
  LANTransport transport(&*id, &signer, &dir, nullptr, options);

  auto found = finder.Find(ctx, invite.room_id, kQueryTimeout);
  if (!found) {
    return base::Error::WithCause(
        fmt::format("поиск в локальной сети: {}", found.error().What()), found.error());
  }
  if (found->empty()) {
    return base::MakeError(
        "в локальной сети никто не отвечает — нужна хотя бы одна включённая машина комнаты в той "
        "же сети");
  }
  const std::vector<LANPeer> peers = OrderLANPeers(*found, invite.inviter_fp);

  // The map finds a member by id, while `order` remembers who was seen first, because the map
  // itself sorts by id.
  std::map<std::string, teamproto::Member> members;
  std::vector<std::string> order;
  std::optional<base::Error> last;
  int accepted = 0;
  size_t refused = 0;
  // The loop goes on after a success, since a later peer may know further members or bring its own
  // record. A failed peer is only noted in `last`.
  for (const LANPeer& peer : peers) {
    auto joined = transport.Join(ctx, invite.room_id, peer, invite.invite_secret,
                                 store->MyProfile());
    if (!joined) {
      last = joined.error();
      if (RefusedInvitation(*last)) ++refused;
      continue;
    }
    // The pin is stored before the peer's list is used. If that fails, the peer adds no members
    // and does not count as accepted.
    if (auto pin = store->PinLANFingerprint(invite.room_id, joined->peer.user_id,
                                            joined->peer.fingerprint);
        !pin) {
      last = pin.error();
      continue;
    }
    for (teamproto::Member& m : joined->members) {
      if (m.user_id.empty()) continue;
      // The first record seen for an id stays, except that a peer's own record replaces it. If A
      // lists A and B, and B then lists both, B's entry comes from B, A's stays from A, and the
      // order is still A, B.
      auto it = members.find(m.user_id);
      if (it == members.end()) {
        order.push_back(m.user_id);
        members.emplace(m.user_id, std::move(m));
      } else if (m.user_id == joined->peer.user_id) {
        // A peer's own record carries the keys of the hello it signed on
        // this connection and its own key signature; another peer's copy
        // of it may lack that signature.
        it->second = std::move(m);
      }
    }
    ++accepted;
  }
  if (accepted == 0) {
    base::Error cause = last ? *last : base::MakeError("teamchat: нет соседей");
    base::Error err =
        base::Error::WithCause(fmt::format("никто не принял вход: {}", cause.What()), cause);
    // `peers` is not empty here, so zero refusals cannot match its size. With three peers, two
    // refusals and one timeout leave the mark off.
    if (refused == peers.size()) err.SetPayload(EveryMachineRefused{});
    return err;
  }
  // If no list names this user, a record is built from the local keys and profile and placed last.
  if (!members.contains(crypto->UserID())) {
    teamproto::Member self;
    self.user_id = crypto->UserID();
    self.identity_pub = crypto->IdentityPub();
    self.x25519_pub = crypto->X25519Pub();
    self.role = "member";
    self.status = "active";
    self.profile = store->MyProfile();
    order.push_back(self.user_id);
    members.emplace(self.user_id, std::move(self));
  }
  base::Log("team-chat lan", "вход в комнату {}: приняли {} из {} соседей, состав {}",
            invite.room_id, accepted, peers.size(), members.size());
  std::vector<teamproto::Member> out;
  // An id enters `order` only together with a new map entry, so each record is moved out once.
  for (const std::string& uid : order) out.push_back(std::move(members[uid]));
  return out;
}

// The marker type is local to this source file, so callers elsewhere need this function to test
// for it.
bool IsJoinRefusal(const base::Error& e) { return e.Payload<EveryMachineRefused>() != nullptr; }

}  // namespace quorel::lan
