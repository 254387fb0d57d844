#pragma once
// The join exchange's two messages and the display-name rule for names taken
// from the network. Pure; safe on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/teamproto/records.h"

namespace quorel::lan {

inline constexpr size_t kMaxNameRunes = 64;

struct LANJoinRequest {
  std::string kind;  // "join_request"
  std::string room_id;
  std::string profile;
  std::string proof;  // bytes
  // The joiner's signature binding its X25519 key to the room (bytes), so
  // the members' lists carry it to those who join later. Ours always send
  // it; peers that do not know the key leave it out or ignore it.
  std::string x25519_sig;
};

struct LANJoinResponse {
  std::string kind;  // "join_response"
  std::vector<teamproto::Member> members;
  std::string proof;  // bytes
  std::string error;
};

std::string EncodeJoinRequest(const LANJoinRequest& req);
// "teamchat: запрос входа не разобран" for anything but a JSON object of
// this shape; the kind is not checked here. An unreadable x25519_sig is
// left out rather than refused.
base::Result<LANJoinRequest> DecodeJoinRequest(std::string_view json);
std::string EncodeJoinResponse(const LANJoinResponse& resp);
// "teamchat: ответ на вход не разобран" likewise.
base::Result<LANJoinResponse> DecodeJoinResponse(std::string_view json);

// The words of the name joined by single spaces, at most 64 code points.
std::string LANDisplayName(std::string_view name);

}  // namespace quorel::lan
