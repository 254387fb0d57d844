#pragma once
// The names of the recipients a message is held for or skips, for the
// sender's notice (the desktop's send and the team_chat tool).

#include <string>
#include <vector>

#include "internal/teamproto/records.h"

namespace quorel::teamsync {

// «Name» (note), joined with ", "; an empty list gives an empty text.
std::string HeldNames(const std::vector<teamproto::HeldKey>& entries);

}  // namespace quorel::teamsync
