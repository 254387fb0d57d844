/*
 * Runs a producer on its own thread and hands its events to the consumer through a shared channel.
 * Start derives a cancellable context for the thread, and Close cancels that context before
 * joining. Moving a handle moves the channel, the cancel function and the thread together, so one
 * handle at a time is responsible for the join.
 */
#include "internal/provider/event_stream.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "internal/base/log.h"

namespace quorel::provider {

EventStream EventStream::Start(const base::Context& ctx, Producer producer, size_t capacity) {
  EventStream stream;
  stream.chan_ = std::make_shared<StreamChan>(capacity);
  auto [stream_ctx, cancel] = base::WithCancel(ctx);
  stream.cancel_ = std::move(cancel);
  // The thread holds its own reference to the channel and no pointer to the handle, so the handle
  // can be moved while the producer runs.
  stream.producer_ = std::thread([chan = stream.chan_, stream_ctx = std::move(stream_ctx),
                                  producer = std::move(producer)]() mutable {
    try {
      producer(stream_ctx, *chan);
    } catch (const std::exception& e) {
      base::Log("provider", "stream producer failed: {}", e.what());
      // TrySend does not wait for room, so a full channel cannot keep a failed producer's thread
      // from ending.
      chan->TrySend(StreamError{"", e.what()});
      chan->TrySend(StreamFinish{});
    } catch (...) {
      base::Log("provider", "stream producer failed with an unknown exception");
      chan->TrySend(StreamError{"", "unknown exception"});
      chan->TrySend(StreamFinish{});
    }
    chan->Close();
  });
  return stream;
}

EventStream EventStream::FromEvents(std::vector<StreamEvent> events) {
  EventStream stream;
  // The room covers the whole list, since nobody receives yet while it is being filled and TrySend
  // would not wait.
  stream.chan_ = std::make_shared<StreamChan>(std::max(events.size(), kStreamCapacity));
  for (StreamEvent& event : events) stream.chan_->TrySend(std::move(event));
  stream.chan_->Close();
  return stream;
}

EventStream::EventStream(EventStream&& other) noexcept
    : chan_(std::move(other.chan_)),
      cancel_(std::exchange(other.cancel_, nullptr)),
      producer_(std::move(other.producer_)) {}

EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined first: assigning over a joinable std::thread terminates the
    // program.
    Close();
    chan_ = std::move(other.chan_);
    cancel_ = std::exchange(other.cancel_, nullptr);
    producer_ = std::move(other.producer_);
  }
  return *this;
}

EventStream::~EventStream() { Close(); }

base::Result<StreamEvent> EventStream::Recv(const base::Context& ctx) {
  if (!chan_) return base::Error(base::kClosed);
  return chan_->Recv(ctx);
}

std::optional<StreamEvent> EventStream::TryRecv() {
  if (!chan_) return std::nullopt;
  return chan_->TryRecv();
}

void EventStream::Close() {
  if (cancel_) {
    // Cancelling comes before the join, or a producer waiting on a full channel would never
    // return.
    cancel_();
    cancel_ = nullptr;
  }
  if (producer_.joinable()) producer_.join();
}

}  // namespace quorel::provider
