/*
 * Converts the hello between its struct and JSON, and builds the byte string that bind_sig signs.
 * Byte fields go through base64 on the way out and are decoded on the way in, so the struct holds
 * raw bytes. The signed message is built from raw values and does not depend on the JSON form.
 */
#include "internal/lan/hello.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/lan/json_fields.h"

namespace quorel::lan {
namespace {

// The length in front of each part keeps the boundaries unambiguous: without it "ab", "c" and "a",
// "bc" would yield the same bytes to sign.
void AppendLP(std::string& out, std::string_view part) {
  const auto n = static_cast<uint32_t>(part.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(part);
}

base::Error NotAHello() { return base::MakeError("teamchat: hello не разобран"); }

}  // namespace

std::string EncodeHello(const LANHello& h) {
  base::JsonWriter w;
  w.BeginObject()
      .Field("room_hash", h.room_hash)
      .Field("user_id", h.user_id)
      .Field("identity_pub", base::EncodeBase64(h.identity_pub))
      .Field("x25519_pub", base::EncodeBase64(h.x25519_pub))
      .Field("nonce", base::EncodeBase64(h.nonce))
      .Field("sig", base::EncodeBase64(h.sig));
  if (!h.profile.empty()) w.Field("profile", h.profile);
  if (!h.bind_sig.empty()) w.Field("bind_sig", base::EncodeBase64(h.bind_sig));
  w.EndObject();
  return w.str();
}

base::Result<LANHello> DecodeHello(std::string_view json) {
  auto j = ParseObject(json);
  if (!j) return NotAHello();
  LANHello h;
  // The first field that fails ends the chain, and the partly filled hello is dropped. Success can
  // still leave fields empty, so a caller that needs one must check for it.
  if (!ReadText(*j, "room_hash", h.room_hash) || !ReadText(*j, "user_id", h.user_id) ||
      !ReadBytes(*j, "identity_pub", h.identity_pub) ||
      !ReadBytes(*j, "x25519_pub", h.x25519_pub) || !ReadBytes(*j, "nonce", h.nonce) ||
      !ReadBytes(*j, "sig", h.sig) || !ReadText(*j, "profile", h.profile) ||
      !ReadBytes(*j, "bind_sig", h.bind_sig)) {
    return NotAHello();
  }
  return h;
}

// Signer and verifier must produce identical bytes, so the prefix and the order of the parts are
// fixed. With a 16-byte nonce and a 32-byte exporter value, the result is 82 bytes plus the two
// ids: 18 for the prefix, 16 for four lengths and 48 for the values.
std::string HelloBindingMessage(std::string_view room_id, std::string_view user_id,
                                std::string_view nonce, std::string_view exporter) {
  std::string out = "quorel-lan-bind-v1";
  AppendLP(out, room_id);
  AppendLP(out, user_id);
  AppendLP(out, nonce);
  AppendLP(out, exporter);
  return out;
}

}  // namespace quorel::lan
