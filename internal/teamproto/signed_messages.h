#pragma once
// The byte strings that members sign with their Ed25519 identity key (or MAC
// with a room's invite secret) during handshakes, the user id derived from an
// identity key, and the relay-key check. Pure functions, safe on any thread.
//
// Known weakness kept for the peers that speak this format: a user id is a
// 64-bit fingerprint (the first 8 bytes of SHA-256 of the key).

#include <string>
#include <string_view>

namespace quorel::teamproto {

// The first 8 bytes of SHA-256 of the key as 16 lower-case hex characters;
// empty for an empty key (any other length is hashed as it is).
std::string UserIDFromIdentity(std::string_view identity_pub);

// "quorel-relay-key-v1" ‖ lp(room) ‖ lp(user) ‖ lp(x25519 key), where lp is a
// 4-byte big-endian length followed by the bytes.
std::string RelayKeyMessage(std::string_view room_id, std::string_view user_id,
                            std::string_view x25519_pub);

// Whether `sig` is the identity key's Ed25519 signature over
// RelayKeyMessage(room, user, x25519 key), the identity key is 32 bytes, the
// signature 64 and the user id exactly the key's fingerprint.
bool VerifyRelayKey(std::string_view room_id, std::string_view user_id,
                    std::string_view identity_pub, std::string_view x25519_pub,
                    std::string_view sig);

// "quorel-profile-v1" ‖ lp(room) ‖ lp(user) ‖ lp(profile): a member's display
// name in a room, in its own word.
std::string ProfileMessage(std::string_view room_id, std::string_view user_id,
                           std::string_view profile);

// Whether `sig` is the identity key's Ed25519 signature over
// ProfileMessage(room, user, profile), with the user id exactly the key's
// fingerprint.
bool VerifyProfile(std::string_view room_id, std::string_view user_id,
                   std::string_view identity_pub, std::string_view profile, std::string_view sig);

// "quorel-lan-hello-v1" ‖ lp(room) ‖ lp(user) ‖ lp(nonce) ‖ lp(x25519 key).
std::string LANHelloMessage(std::string_view room_id, std::string_view user_id,
                            std::string_view nonce, std::string_view x25519_pub);

inline constexpr std::string_view kLANJoinDomain = "quorel-lan-join-v1";
inline constexpr std::string_view kLANJoinAckDomain = "quorel-lan-join-ack-v1";

// domain ‖ lp(room) ‖ lp(user) ‖ lp(joiner nonce) ‖ lp(inviter nonce).
std::string LANJoinMessage(std::string_view domain, std::string_view room_id,
                           std::string_view user_id, std::string_view joiner_nonce,
                           std::string_view inviter_nonce);

// "quorel-relay-auth-v1|" + room + "|" + user, no length prefixes.
std::string RelayAuthNonce(std::string_view room_id, std::string_view user_id);

// Plain Ed25519 (RFC 8032, no context) verification; false for a key that is
// not 32 bytes or a signature that is not 64.
bool VerifyEd25519(std::string_view pub, std::string_view message, std::string_view sig);

}  // namespace quorel::teamproto
