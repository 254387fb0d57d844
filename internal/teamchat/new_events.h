#pragma once
// New room events made by the user's actions: a fresh id, the room and the
// time, and no author, payloads or signature (added at delivery).

#include <cstdint>
#include <string_view>

#include "internal/base/result.h"
#include "internal/teamproto/records.h"

namespace quorel::teamchat {

// Unix milliseconds now.
int64_t NowMillis();

// Kind "text" with the text's bytes as body. Fails only when the random
// source does.
base::Result<teamproto::RoomEvent> NewTextEvent(std::string_view room_id, std::string_view text);
base::Result<teamproto::RoomEvent> NewEditEvent(std::string_view room_id,
                                                std::string_view target_id, std::string_view text);
// An empty body.
base::Result<teamproto::RoomEvent> NewDeleteEvent(std::string_view room_id,
                                                  std::string_view target_id);
// A withdrawal (remove) carries no emoji.
base::Result<teamproto::RoomEvent> NewReactionEvent(std::string_view room_id,
                                                    std::string_view target_id,
                                                    std::string_view emoji, bool remove);

}  // namespace quorel::teamchat
