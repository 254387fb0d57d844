/*
 * Turns the two join messages into JSON text and back, and folds display names. Both decoders fill
 * a default-built struct through the shared field readers, so a missing member stays empty while
 * one of the wrong type fails the message. Bytes travel as base64.
 */
#include "internal/lan/join_messages.h"

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/lan/json_fields.h"

namespace quorel::lan {

std::string EncodeJoinRequest(const LANJoinRequest& req) {
  base::JsonWriter w;
  w.BeginObject().Field("kind", req.kind).Field("room_id", req.room_id);
  // Left out when empty: the decoder reads a missing profile back as the same empty string.
  if (!req.profile.empty()) w.Field("profile", req.profile);
  w.Field("proof", base::EncodeBase64(req.proof));
  if (!req.x25519_sig.empty()) w.Field("x25519_sig", base::EncodeBase64(req.x25519_sig));
  w.EndObject();
  return w.str();
}

base::Result<LANJoinRequest> DecodeJoinRequest(std::string_view json) {
  auto j = ParseObject(json);
  LANJoinRequest req;
  if (!j || !ReadText(*j, "kind", req.kind) || !ReadText(*j, "room_id", req.room_id) ||
      !ReadText(*j, "profile", req.profile) || !ReadBytes(*j, "proof", req.proof)) {
    return base::MakeError("teamchat: запрос входа не разобран");
  }
  if (!ReadBytes(*j, "x25519_sig", req.x25519_sig)) req.x25519_sig.clear();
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
  if (!j || !ReadText(*j, "kind", resp.kind) || !ReadBytes(*j, "proof", resp.proof) ||
      !ReadText(*j, "error", resp.error)) {
    return bad();
  }
  // A missing or null list counts as no members. One bad record refuses the whole response, so a
  // caller never gets part of a list.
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
    const base::DecodedRune d = base::DecodeRune(name.substr(i));
    i += d.size;
    if (base::IsSpaceRune(d.rune)) {
      // White space is only noted here, so leading and trailing runs are never written.
      pending_space = !out.empty();
      continue;
    }
    // At 63 code points a space and the next character would make 65, so the name ends without a
    // trailing space; at 62 both still fit.
    if (pending_space) {
      // The space goes in only with the character after it.
      if (runes + 2 > kMaxNameRunes) break;
      out.push_back(' ');
      ++runes;
      pending_space = false;
    }
    // The source bytes are copied as they stand rather than encoded again from the decoded rune.
    out.append(name.substr(start, i - start));
    ++runes;
  }
  return out;
}

}  // namespace quorel::lan
