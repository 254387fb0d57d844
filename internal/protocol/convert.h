#pragma once
// FromStreamResult: one result of the agent's turn stream as the wire events
// the front end sees, in a fixed order. None carries a session id (the
// caller adds it). Pure.

#include <vector>

#include "internal/agent/stream_result.h"
#include "internal/protocol/wire_event.h"

namespace quorel::protocol {

std::vector<WireEvent> FromStreamResult(const agent::StreamResult& r);

}  // namespace quorel::protocol
