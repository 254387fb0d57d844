#pragma once
// DrainStream: reads one provider stream under a stall timer, turning its
// events into turn results and filling the step's accumulators.

#include <functional>
#include <string>
#include <vector>

#include "internal/agent/stream_result.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/event_stream.h"

namespace quorel::agent {

// Gets the usage, the model that answered and the provider's name.
using FinishFunc = std::function<void(const provider::Usage& usage, const std::string& model,
                                      const std::string& provider)>;

// Reads until the stream closes (ok), the context ends (its error), the
// stream is silent for `stall` (ok when tool calls were gathered, else a
// kStalled error) or it reports a StreamError (a cut-stream error with the
// provider's code, or an error with the event's text). After a StreamError the
// stream is read on, under the same stall timer, until its StreamFinish, so
// the call's usage still reaches `finish`. Results are sent with `ctx`.
base::Result<> DrainStream(const base::Context& ctx, provider::EventStream& stream,
                           base::Duration stall, std::string& answer, std::string& reasoning,
                           std::vector<provider::ToolCall>& calls, const FinishFunc& finish,
                           ResultChan& out);

}  // namespace quorel::agent
