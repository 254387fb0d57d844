#include "internal/lan/hello.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace quorel::lan {
namespace {

void AppendLP(std::string& out, std::string_view part) {
  const auto n = static_cast<uint32_t>(part.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(part);
}

base::Error NotAHello() { return base::MakeError("teamchat: hello не разобран"); }

bool Text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Bytes(const nlohmann::json& j, const char* key, std::string& out) {
  std::string text;
  if (!Text(j, key, text)) return false;
  if (text.empty()) return true;
  auto decoded = base::DecodeBase64(text);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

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
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const std::exception&) {
    return NotAHello();
  }
  if (!j.is_object()) return NotAHello();
  LANHello h;
  if (!Text(j, "room_hash", h.room_hash) || !Text(j, "user_id", h.user_id) ||
      !Bytes(j, "identity_pub", h.identity_pub) || !Bytes(j, "x25519_pub", h.x25519_pub) ||
      !Bytes(j, "nonce", h.nonce) || !Bytes(j, "sig", h.sig) || !Text(j, "profile", h.profile) ||
      !Bytes(j, "bind_sig", h.bind_sig)) {
    return NotAHello();
  }
  return h;
}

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
