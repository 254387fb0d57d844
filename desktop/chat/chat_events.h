#pragma once
// The one path of the chat's wire events (JSON records with "type" and,
// mostly, "session_id"): each goes to the main window's page as window event
// "chat", is summarised into the session's trace as a "ws_event" record, and
// is recorded for turn replay. Thread-safe: the events of one thread keep their
// order in all three, and a replay never misses or repeats an event that a
// page gets live.

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/chat/turn_replay.h"
#include "internal/base/clock.h"

namespace quorel::trace {
class Writer;
}

namespace quorel::desktop {

using WireEvent = nlohmann::json;
// Delivers one event to the page.
using Emitter = std::function<void(const WireEvent&)>;

inline constexpr base::Duration kTraceFrameWindow = std::chrono::seconds(1);

class ChatEvents {
 public:
  explicit ChatEvents(base::Clock& clock = base::SystemClock::Get());

  void SetEmitter(Emitter emitter);
  // The trace of the agent; null for none. The writer must outlive this object
  // or be replaced by null first.
  void SetTraceWriter(trace::Writer* writer);

  // Send, trace, and record for replay.
  void Emit(const WireEvent& event);
  // Send and trace only.
  void EmitRaw(const WireEvent& event);
  // Send only (replaying).
  void EmitReplay(const WireEvent& event);

  ReplayBook& Replays() { return replays_; }

  // Replays the session's turn: "pickup", the kept events, and a notice when
  // the beginning was dropped. Returns the events sent, the notice included
  // and "pickup" not; 0 when there is nothing to pick up.
  int ResumeTurn(const std::string& session_id);

 private:
  void TraceFrame(trace::Writer& writer, const WireEvent& event);
  void WriteDeltaSummary(trace::Writer& writer, const std::string& sid, int64_t frames,
                         int64_t bytes);

  base::Clock& clock_;
  // Orders Emit's send-and-record against ResumeTurn's snapshot-and-replay.
  // Held while the emitter and the replay book run; both only queue or copy.
  std::mutex order_mu_;
  std::mutex emit_mu_;
  Emitter emitter_;
  trace::Writer* trace_ = nullptr;

  std::mutex trace_mu_;
  std::string trace_sid_;
  int64_t trace_frames_ = 0;
  int64_t trace_bytes_ = 0;
  std::optional<base::SteadyTime> trace_last_;

  ReplayBook replays_;
};

// A wire event of `type`, with "session_id" when `session_id` is not empty.
WireEvent MakeEvent(std::string_view type, std::string_view session_id = {});

}  // namespace quorel::desktop
