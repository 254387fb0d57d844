#pragma once
// New room events made by the user's actions: a fresh id, the room and the
// time, and no author, payloads or signature (added at delivery).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/teamproto/records.h"

namespace quorel::teamchat {

// The largest message text, in bytes. Every recipient gets a sealed copy of
// it in the one post of a sync pass, so a text must stay small enough for a
// pass to carry it; longer texts go as files.
inline constexpr size_t kMaxMessageText = size_t{1} << 20;
inline constexpr base::ErrorId kErrTextTooLarge{
    "сообщение больше 1 МиБ — такой текст отправьте файлом"};

// Unix milliseconds now.
int64_t NowMillis();

// Kind "text" with the text's bytes as body. A text above kMaxMessageText is
// kErrTextTooLarge; otherwise fails only when the random source does.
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
