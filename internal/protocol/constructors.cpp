/*
 * Builds the wire events, one function per kind of message. Each starts from Of, which sets only
 * the type string, and then moves its arguments into the fields that type uses, so the others keep
 * their defaults. The coded variants build on the plain ones. The functions share no state and can
 * be called in any order; which field an argument lands in is the part to watch, as similar
 * arguments go to different fields.
 */
#include "internal/protocol/constructors.h"

#include <utility>

namespace quorel::protocol {
namespace {

WireEvent Of(std::string_view type) {
  WireEvent e;
  e.type = std::string(type);
  return e;
}

}  // namespace

WireEvent Thinking() { return Of("thinking"); }
WireEvent Done() { return Of("done"); }
WireEvent Pickup() { return Of("pickup"); }

WireEvent Delta(std::string text) {
  WireEvent e = Of("delta");
  e.delta = std::move(text);
  return e;
}

// The text travels in `reasoning`, the same field DoneWithSnapshot uses for the whole reasoning,
// so a reader has to look at the type to tell a piece from the full text.
WireEvent ThinkingDelta(std::string text) {
  WireEvent e = Of("thinking_delta");
  e.reasoning = std::move(text);
  return e;
}

// Has the same type "done" as Done(); only the filled reasoning and content set the two apart.
WireEvent DoneWithSnapshot(std::string reasoning, std::string content) {
  WireEvent e = Of("done");
  e.reasoning = std::move(reasoning);
  e.content = std::move(content);
  return e;
}

WireEvent Error(std::string message) {
  WireEvent e = Of("error");
  e.error = std::move(message);
  return e;
}

// The type stays "error"; the code is an addition to the message, not a type of its own.
WireEvent ErrorCode(std::string code, std::string message) {
  WireEvent e = Error(std::move(message));
  e.code = std::move(code);
  return e;
}

// The text goes into `message`, whereas Error puts its text into `error`.
WireEvent Notice(std::string message) {
  WireEvent e = Of("notice");
  e.message = std::move(message);
  return e;
}

WireEvent NoticeCoded(std::string code, std::string message) {
  WireEvent e = Notice(std::move(message));
  e.code = std::move(code);
  return e;
}

WireEvent ToolRun(std::string id, std::string name, std::string action, std::string status) {
  WireEvent e = Of("tool_run");
  e.id = std::move(id);
  e.tool = std::move(name);
  e.action = std::move(action);
  e.status = std::move(status);
  return e;
}

// Here the call's id goes into `tool_call_id` and the tool's name into `name`, while ToolRun puts
// them into `id` and `tool`.
WireEvent ToolOutput(std::string id, std::string name, std::string output, std::string error) {
  WireEvent e = Of("tool_output");
  e.tool_call_id = std::move(id);
  e.name = std::move(name);
  e.output = std::move(output);
  e.error = std::move(error);
  return e;
}

WireEvent ToolCalls(std::vector<provider::ToolCall> calls) {
  WireEvent e = Of("tool_calls");
  e.tool_calls = std::move(calls);
  return e;
}

WireEvent Usage(int64_t input, int64_t output) {
  WireEvent e = Of("usage");
  // The third value is the total, computed here: 1200 in and 300 out give 1500.
  e.usage = UsagePayload{input, output, input + output};
  return e;
}

WireEvent CacheDiag(CacheDiagPayload payload) {
  WireEvent e = Of("cache_diag");
  e.cache_diag = std::move(payload);
  return e;
}

WireEvent ToolReceipt(ToolReceiptPayload payload) {
  WireEvent e = Of("tool_receipt");
  e.tool_receipt = std::move(payload);
  return e;
}

WireEvent SessionForked(std::string child_id, std::string parent_id, std::string name) {
  WireEvent e = Of("session_forked");
  // Filled by position, child before parent. All three are strings, so swapping two would still
  // compile.
  e.fork = ForkPayload{std::move(child_id), std::move(parent_id), std::move(name)};
  return e;
}

WireEvent SteerAck(std::string text) {
  WireEvent e = Of("steer_ack");
  // One text becomes a list of one with an empty reason, so both steer events share a payload
  // shape.
  e.steer = SteerPayload{{std::move(text)}, ""};
  return e;
}

WireEvent SteerLeftover(std::vector<std::string> texts, std::string reason) {
  WireEvent e = Of("steer_leftover");
  e.steer = SteerPayload{std::move(texts), std::move(reason)};
  return e;
}

WireEvent SkipStepAck(std::string id, std::string reason) {
  WireEvent e = Of("skip_ack");
  e.step = SkipStepPayload{std::move(id), std::move(reason)};
  return e;
}

// Same payload as SkipStepAck; only the type tells the two outcomes apart.
WireEvent SkipStepMissed(std::string id, std::string reason) {
  WireEvent e = Of("skip_missed");
  e.step = SkipStepPayload{std::move(id), std::move(reason)};
  return e;
}

WireEvent PermRequest(std::string id, std::string tool, std::string args, std::string mode) {
  WireEvent e = Of("perm_request");
  e.id = std::move(id);
  e.tool = std::move(tool);
  e.args = std::move(args);
  e.mode = std::move(mode);
  return e;
}

WireEvent QuestionRequest(std::string id, std::string question, std::vector<std::string> options,
                          std::string default_answer, std::chrono::duration<double> timeout,
                          base::WallTime deadline) {
  WireEvent e = Of("question_request");
  e.id = std::move(id);
  QuestionPayload q;
  q.question = std::move(question);
  q.options = std::move(options);
  q.default_answer = std::move(default_answer);
  // The cast drops the fraction: 90.7 s becomes 90, and 0.5 s becomes 0.
  q.timeout_s = static_cast<int64_t>(timeout.count());
  q.deadline_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  e.question = std::move(q);
  return e;
}

// Reuses QuestionPayload from the request but fills only the answer's fields; the question and
// options are not repeated, so `id` is what ties the answer to its request.
WireEvent QuestionAnswer(std::string id, std::string text, bool declined, bool timed_out) {
  WireEvent e = Of("question_answer");
  e.id = std::move(id);
  QuestionPayload q;
  q.text = std::move(text);
  q.declined = declined;
  q.timed_out = timed_out;
  e.question = std::move(q);
  return e;
}

// Takes the usage as given; unlike Usage, it does not work out the total.
WireEvent SessionStats(UsagePayload usage, CostPayload cost, std::string model) {
  WireEvent e = Of("session_stats");
  e.usage = usage;
  e.cost = cost;
  e.model = std::move(model);
  return e;
}

std::optional<SessionLimitsPayload> SessionLimits(int64_t token_limit, double cost_limit) {
  // One positive limit is enough, and both values are passed on unchanged: 0 and 2.5 give a
  // payload with token_limit 0, while 0 and 0 give none.
  if (token_limit > 0 || cost_limit > 0) return SessionLimitsPayload{token_limit, cost_limit};
  return std::nullopt;
}

}  // namespace quorel::protocol
