#include "internal/lan/join_messages.h"

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace quorel::lan {
namespace {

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

std::optional<nlohmann::json> ParseObject(std::string_view json) {
  try {
    nlohmann::json j = nlohmann::json::parse(json);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool IsSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes count as one code point.
char32_t Next(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 2) {
      len = 1;
      c = b;
      break;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

std::string EncodeJoinRequest(const LANJoinRequest& req) {
  base::JsonWriter w;
  w.BeginObject().Field("kind", req.kind).Field("room_id", req.room_id);
  if (!req.profile.empty()) w.Field("profile", req.profile);
  w.Field("proof", base::EncodeBase64(req.proof)).EndObject();
  return w.str();
}

base::Result<LANJoinRequest> DecodeJoinRequest(std::string_view json) {
  auto j = ParseObject(json);
  LANJoinRequest req;
  if (!j || !Text(*j, "kind", req.kind) || !Text(*j, "room_id", req.room_id) ||
      !Text(*j, "profile", req.profile) || !Bytes(*j, "proof", req.proof)) {
    return base::MakeError("teamchat: запрос входа не разобран");
  }
  return req;
}

std::string EncodeJoinResponse(const LANJoinResponse& resp) {
  base::JsonWriter w;
  w.BeginObject().Field("kind", resp.kind);
  if (!resp.members.empty()) {
    w.Key("members").BeginArray();
    for (const teamproto::Member& m : resp.members) teamproto::Write(w, m);
    w.EndArray();
  }
  if (!resp.proof.empty()) w.Field("proof", base::EncodeBase64(resp.proof));
  if (!resp.error.empty()) w.Field("error", resp.error);
  w.EndObject();
  return w.str();
}

base::Result<LANJoinResponse> DecodeJoinResponse(std::string_view json) {
  auto bad = [] { return base::MakeError("teamchat: ответ на вход не разобран"); };
  auto j = ParseObject(json);
  LANJoinResponse resp;
  if (!j || !Text(*j, "kind", resp.kind) || !Bytes(*j, "proof", resp.proof) ||
      !Text(*j, "error", resp.error)) {
    return bad();
  }
  auto it = j->find("members");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    for (const nlohmann::json& m : *it) {
      teamproto::Member member;
      if (!m.is_object() || !teamproto::Read(m, member)) return bad();
      resp.members.push_back(std::move(member));
    }
  }
  return resp;
}

std::string LANDisplayName(std::string_view name) {
  std::string out;
  size_t runes = 0;
  bool pending_space = false;
  size_t i = 0;
  while (i < name.size() && runes < kMaxNameRunes) {
    const size_t start = i;
    const char32_t c = Next(name, i);
    if (IsSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      ++runes;
      pending_space = false;
    }
    out.append(name.substr(start, i - start));
    ++runes;
  }
  return out;
}

}  // namespace quorel::lan
