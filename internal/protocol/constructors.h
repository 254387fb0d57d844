#pragma once
// Constructors of wire events: each returns a new event with its type and the
// fields named, every other field empty.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/protocol/wire_event.h"

namespace quorel::protocol {

WireEvent Thinking();
WireEvent Done();
WireEvent Delta(std::string text);
WireEvent ThinkingDelta(std::string text);
WireEvent DoneWithSnapshot(std::string reasoning, std::string content);
WireEvent Error(std::string message);
WireEvent ErrorCode(std::string code, std::string message);
WireEvent Notice(std::string message);
WireEvent NoticeCoded(std::string code, std::string message);
WireEvent ToolRun(std::string id, std::string name, std::string action, std::string status);
WireEvent ToolOutput(std::string id, std::string name, std::string output, std::string error);
WireEvent ToolCalls(std::vector<provider::ToolCall> calls);
WireEvent Usage(int64_t input, int64_t output);
WireEvent CacheDiag(CacheDiagPayload payload);
WireEvent ToolReceipt(ToolReceiptPayload payload);
WireEvent SessionForked(std::string child_id, std::string parent_id, std::string name);
WireEvent SteerAck(std::string text);
WireEvent SteerLeftover(std::vector<std::string> texts, std::string reason);
WireEvent SkipStepAck(std::string id, std::string reason);
WireEvent SkipStepMissed(std::string id, std::string reason);
WireEvent PermRequest(std::string id, std::string tool, std::string args, std::string mode);
// timeout_s: the time-out in whole seconds (truncated); deadline_ms: Unix ms.
WireEvent QuestionRequest(std::string id, std::string question, std::vector<std::string> options,
                          std::string default_answer, std::chrono::duration<double> timeout,
                          base::WallTime deadline);
WireEvent QuestionAnswer(std::string id, std::string text, bool declined, bool timed_out);
WireEvent SessionStats(UsagePayload usage, CostPayload cost, std::string model);
WireEvent Pickup();
// A payload when either limit is above zero; none otherwise.
std::optional<SessionLimitsPayload> SessionLimits(int64_t token_limit, double cost_limit);

}  // namespace quorel::protocol
