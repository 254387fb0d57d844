/*
 * Sends chat events to the page, sums them into the trace and keeps them for replay. Emit copies
 * the emitter and the writer under emit_mu_, sends and records under order_mu_, then hands the
 * event to TraceFrame, whose counters have their own trace_mu_. ResumeTurn takes order_mu_ too, so
 * a replay falls wholly before or wholly after a live Emit. Deltas are added up and written as
 * summaries, while an event of another type gets its own record. Emit and ResumeTurn run the
 * emitter with order_mu_ held, so it must not call either of them on the same thread.
 */
#include "desktop/chat/chat_events.h"

#include <tuple>
#include <vector>

#include "internal/trace/writer.h"

namespace quorel::desktop {
namespace {

std::string SessionOf(const WireEvent& event) {
  auto it = event.find("session_id");
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int64_t TextBytes(const WireEvent& event, std::string_view key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return 0;
  return static_cast<int64_t>(it->get_ref<const std::string&>().size());
}

// The summed length of the texts an event carries.
int64_t EventBytes(const WireEvent& event) {
  int64_t n = 0;
  for (std::string_view key : {"delta", "reasoning", "content", "error", "args", "output"}) {
    n += TextBytes(event, key);
  }
  auto calls = event.find("tool_calls");
  if (calls != event.end() && calls->is_array()) {
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      // Takes the name and arguments from a nested "function" object when there is one, else from
      // the call itself: {"function":{"name":"ls","arguments":"{}"}} adds 4.
      const nlohmann::json* fn = &call;
      auto f = call.find("function");
      if (f != call.end() && f->is_object()) fn = &*f;
      n += TextBytes(*fn, "name") + TextBytes(*fn, "arguments");
    }
  }
  return n;
}

}  // namespace

WireEvent MakeEvent(std::string_view type, std::string_view session_id) {
  WireEvent e = {{"type", type}};
  if (!session_id.empty()) e["session_id"] = session_id;
  return e;
}

// The replay book gets the same clock, so a fake clock moves both the trace window and the expiry
// of finished turns.
ChatEvents::ChatEvents(base::Clock& clock) : clock_(clock), replays_(clock) {}

void ChatEvents::SetEmitter(Emitter emitter) {
  std::lock_guard lock(emit_mu_);
  emitter_ = std::move(emitter);
}

void ChatEvents::SetTraceWriter(trace::Writer* writer) {
  std::lock_guard lock(emit_mu_);
  trace_ = writer;
}

void ChatEvents::Emit(const WireEvent& event) {
  Emitter emitter;
  trace::Writer* writer;
  {
    std::lock_guard lock(emit_mu_);
    emitter = emitter_;
    writer = trace_;
  }
  {
    // Sent and recorded as one step against ResumeTurn: a replay holds every
    // event a page was sent before it, and none that reaches the page after it.
    std::lock_guard order(order_mu_);
    if (emitter) emitter(event);
    // Runs without an emitter too: a turn with no page attached can still be picked up later.
    replays_.Record(event);
  }
  if (emitter && writer != nullptr) TraceFrame(*writer, event);
}

void ChatEvents::EmitRaw(const WireEvent& event) {
  Emitter emitter;
  trace::Writer* writer;
  {
    std::lock_guard lock(emit_mu_);
    emitter = emitter_;
    writer = trace_;
  }
  if (!emitter) return;
  emitter(event);
  if (writer != nullptr) TraceFrame(*writer, event);
}

void ChatEvents::EmitReplay(const WireEvent& event) {
  Emitter emitter;
  {
    std::lock_guard lock(emit_mu_);
    emitter = emitter_;
  }
  if (emitter) emitter(event);
}

void ChatEvents::WriteDeltaSummary(trace::Writer& writer, const std::string& sid, int64_t frames,
                                   int64_t bytes) {
  trace::Event e;
  e.session_id = sid;
  e.type = "ws_event";
  e.data = {{"wire_type", "delta"}, {"frames", frames}, {"bytes", bytes}};
  writer.Append(std::move(e));
}

void ChatEvents::TraceFrame(trace::Writer& writer, const WireEvent& event) {
  const std::string sid = SessionOf(event);
  const std::string type = event.value("type", "");
  std::unique_lock lock(trace_mu_);
  if (type == "delta") {
    // Deltas of two sessions must not be summed under one id, so the old sum is written first.
    // Clearing trace_last_ lets the new session's first delta go out at once.
    if (trace_sid_ != sid) {
      std::string old_sid = std::exchange(trace_sid_, {});
      const int64_t frames = std::exchange(trace_frames_, 0);
      const int64_t bytes = std::exchange(trace_bytes_, 0);
      trace_last_.reset();
      lock.unlock();
      if (frames > 0) WriteDeltaSummary(writer, old_sid, frames, bytes);
      lock.lock();
    }
    trace_sid_ = sid;
    trace_frames_ += 1;
    trace_bytes_ += TextBytes(event, "delta");
    const base::SteadyTime now = clock_.Steady();
    // No timer ends the window: a held sum waits for a delta at least one second after the last
    // summary, a delta of another session, or an event of another type. Deltas at 0, 60 and 120 ms
    // write 1 frame at 0 and leave 2 pending.
    if (trace_last_ && now - *trace_last_ < kTraceFrameWindow) return;
    const int64_t frames = std::exchange(trace_frames_, 0);
    const int64_t bytes = std::exchange(trace_bytes_, 0);
    trace_last_ = now;
    std::string summary_sid = trace_sid_;
    lock.unlock();
    WriteDeltaSummary(writer, summary_sid, frames, bytes);
    return;
  }
  // The held sum goes out before this event's own record, so the trace keeps the deltas ahead of
  // it. It is written under its own session, even when this event belongs to another.
  if (trace_frames_ > 0) {
    std::string pending_sid = trace_sid_;
    const int64_t frames = std::exchange(trace_frames_, 0);
    const int64_t bytes = std::exchange(trace_bytes_, 0);
    lock.unlock();
    WriteDeltaSummary(writer, pending_sid, frames, bytes);
  } else {
    lock.unlock();
  }
  trace::Event e;
  e.session_id = sid;
  e.type = "ws_event";
  e.data = {{"wire_type", type}, {"bytes", EventBytes(event)}};
  writer.Append(std::move(e));
  // A turn's last frame comes after the agent let go of the session's file:
  // it is not held open until the next turn (or for good, in a program that
  // runs many sessions).
  if (type == "done") writer.Release(sid);
}

int ChatEvents::ResumeTurn(const std::string& session_id) {
  if (session_id.empty()) return 0;
  std::vector<WireEvent> frames;
  bool truncated = false;
  {
    std::lock_guard order(order_mu_);
    std::shared_ptr<TurnReplay> record = replays_.Pick(session_id);
    if (!record) return 0;
    std::tie(frames, truncated) = record->Snapshot();
    // EmitReplay neither records nor traces, so a replay does not grow the record it is read from.
    EmitReplay(MakeEvent("pickup", session_id));
    for (const WireEvent& e : frames) EmitReplay(e);
    if (truncated) {
      WireEvent notice = MakeEvent("notice");
      notice["code"] = "pickup_truncated";
      notice["message"] =
          "Turn replay starts without the beginning: the ring evicted the first frames.";
      EmitReplay(notice);
    }
  }
  trace::Writer* writer;
  {
    std::lock_guard lock(emit_mu_);
    writer = trace_;
  }
  if (writer != nullptr) {
    trace::Event e;
    e.session_id = session_id;
    e.type = "ws_event";
    e.data = {{"wire_type", "pickup"},
              {"frames", static_cast<int64_t>(frames.size())},
              {"truncated", truncated}};
    writer->Append(std::move(e));
  }
  // The notice counts and "pickup" does not: 2048 kept frames with the beginning cut return 2049.
  return static_cast<int>(frames.size()) + (truncated ? 1 : 0);
}

}  // namespace quorel::desktop
