#pragma once
// What the page is told when a room's relay lets its messages down: the
// failure of a pass or of one post in the user's words, with the relay's own
// text quoted where it gave one. Pure functions, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorel::teamsync {

inline constexpr std::string_view kReasonRemoved =
    "вас удалили из комнаты: сервер обмена больше не пускает вас в неё";
inline constexpr std::string_view kReasonUnreachable = "сервер обмена недоступен";
inline constexpr std::string_view kReasonTimeout = "сервер обмена не ответил вовремя";
inline constexpr std::string_view kReasonCut = "связь с сервером обмена прервалась";

// The relay's text when the error is its own refusal (an "error" reply).
std::optional<std::string> RelayRefusal(const base::Error& err);

// Whether the relay's refusal is its explicit answer that the user was
// removed from the room ("removed"); no other refusal says so.
bool RemovedByRelay(const base::Error& err);

// Whether the relay's refusal says it does not know the room or the member
// at all ("unknown room", "not a member"): said to a member, the relay lost
// its state and numbers from its start again.
bool RelayForgotMember(const base::Error& err);

// The room's relay connection could not be made. `shut_out`: the room is not
// the user's to register again, so a refusal ends with the way back in (the
// invitation).
std::string ConnectFailure(const base::Error& err, bool shut_out);
// A request after the handshake (the pull) failed.
std::string RequestFailure(const base::Error& err);
// The post of one message failed.
std::string PostFailure(const base::Error& err);

}  // namespace quorel::teamsync
