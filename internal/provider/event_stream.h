#pragma once
// EventStream: the handle of one streamed model call. It owns the producer
// thread and shares the channel of StreamEvents with it; dropping or closing
// the handle cancels the producer and joins it, so no thread outlives the
// stream. One consumer thread uses a handle; the channel itself is thread-safe.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/stream_event.h"

namespace quorel::provider {

// Room of every provider stream's channel.
inline constexpr size_t kStreamCapacity = 64;

using StreamChan = base::Chan<StreamEvent>;

class EventStream {
 public:
  // Writes the events of one stream into `out` and closes it when done. `ctx`
  // is the caller's context, also cancelled when the handle is dropped.
  using Producer = std::move_only_function<void(const base::Context& ctx, StreamChan& out)>;

  // Runs `producer` on a thread of its own. The channel is closed after the
  // producer returns even if it did not close it; an exception escaping the
  // producer is logged and ends the stream with a StreamError and a
  // StreamFinish when the channel has room for them.
  static EventStream Start(const base::Context& ctx, Producer producer,
                           size_t capacity = kStreamCapacity);
  // A stream that already holds `events` and is closed; no thread.
  static EventStream FromEvents(std::vector<StreamEvent> events);

  // An empty handle: Recv gives kClosed at once.
  EventStream() = default;
  EventStream(EventStream&& other) noexcept;
  EventStream& operator=(EventStream&& other) noexcept;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // The next event; base::kClosed after the last one; the error of `ctx` when
  // it ends first (the stream goes on).
  base::Result<StreamEvent> Recv(const base::Context& ctx);
  // An event when one is ready, without waiting.
  std::optional<StreamEvent> TryRecv();

  // Events waiting to be received (for tests and diagnostics).
  size_t Buffered() const { return chan_ ? chan_->Size() : 0; }

  // Cancels the producer and waits for its thread to end. Events already
  // queued can still be received. Idempotent; the destructor calls it.
  void Close();

 private:
  // Shared with the producer thread, which may still hold it while it ends.
  std::shared_ptr<StreamChan> chan_;
  base::CancelFunc cancel_;
  std::thread producer_;
};

}  // namespace quorel::provider
