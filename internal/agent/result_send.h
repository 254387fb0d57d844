#pragma once
// The send operations every producer of turn results uses: they wait for room
// in the stream or for the sender's context to end, and survive a stream that
// is already closed. Also the process-wide memory of notices shown once.

#include <string_view>

#include "internal/agent/stream_result.h"
#include "internal/base/context.h"

namespace quorel::agent {

// Offers the result until the stream takes it or `ctx` ends; a closed stream
// is logged and the caller goes on.
void SafeSend(ResultChan& out, const base::Context& ctx, StreamResult result);
// Like SafeSend; true only when the stream took the result.
bool SafeSendNotice(ResultChan& out, const base::Context& ctx, StreamResult result);
// Offers a final result for at most 5 seconds, also after the turn's context ended.
void SendFinal(ResultChan& out, StreamResult result);

// The once-per-key notice table (keys like "<session id>:hardcapfail").
bool AlreadyNotified(std::string_view key);
void NoteNotified(std::string_view key);

// Shorthands for one-field results.
StreamResult NoticeResult(std::string text);
StreamResult ErrorResult(std::string text, std::string code = {});
StreamResult DoneResult();
StreamResult DeltaResult(std::string text);

}  // namespace quorel::agent
