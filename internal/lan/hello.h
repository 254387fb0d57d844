#pragma once
// The hello each side of a direct connection sends first, its JSON form and
// the binding of a hello to one TLS session. Pure; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::lan {

inline constexpr size_t kNonceSize = 16;

struct LANHello {
  std::string room_hash;
  std::string user_id;
  std::string identity_pub;  // bytes
  std::string x25519_pub;    // bytes
  std::string nonce;         // bytes
  std::string sig;           // bytes
  std::string profile;
  // The sender's Ed25519 signature over HelloBindingMessage for this
  // connection's exporter value; peers that do not know it ignore the key.
  std::string bind_sig;  // bytes; empty when absent
};

// JSON with byte values in padded standard base64; profile and bind_sig are
// left out when empty.
std::string EncodeHello(const LANHello& hello);
// "teamchat: hello не разобран" for anything that is not a JSON object of
// this shape (wrong types, bad base64). Unknown keys are ignored; missing
// ones stay empty.
base::Result<LANHello> DecodeHello(std::string_view json);

// The label and length of the TLS exporter value a binding signs.
inline constexpr std::string_view kBindingLabel = "EXPORTER-quorel-lan-hello-bind";
inline constexpr size_t kBindingSize = 32;

// "quorel-lan-bind-v1" ‖ lp(room id) ‖ lp(user id) ‖ lp(nonce) ‖ lp(exporter).
std::string HelloBindingMessage(std::string_view room_id, std::string_view user_id,
                                std::string_view nonce, std::string_view exporter);

}  // namespace quorel::lan
