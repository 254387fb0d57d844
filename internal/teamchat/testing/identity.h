#pragma once
// A team-chat identity made for a test, and its member record for a room.

#include <memory>
#include <string>

#include "internal/teamchat/crypto.h"
#include "internal/teamchat/testing/fixed_keys.h"

namespace quorel::teamchat::testing {

// `crypto`'s member record for a room: its keys, the room's key signature, active.
inline teamproto::Member MemberOf(const Crypto& crypto, std::string_view room_id,
                                  std::string profile = "", std::string role = "member") {
  teamproto::Member m;
  m.user_id = crypto.UserID();
  m.identity_pub = crypto.IdentityPub();
  m.x25519_pub = crypto.X25519Pub();
  m.x25519_sig = crypto.KeySig(room_id).value();
  m.role = std::move(role);
  m.status = "active";
  m.profile = std::move(profile);
  return m;
}

struct Identity {
  FixedKeys keys;
  std::unique_ptr<Crypto> crypto = Crypto::New(keys).value();

  // The member as the relay reports it: keys and the room's key signature.
  teamproto::Member AsMember(std::string_view room_id, std::string profile = "") const {
    return MemberOf(*crypto, room_id, std::move(profile));
  }
  const std::string& uid() const { return crypto->UserID(); }
};

}  // namespace quorel::teamchat::testing
