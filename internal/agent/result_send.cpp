/*
 * Delivers turn results into a channel and remembers which notices were already shown. The three
 * send functions go through Offer, which logs a closed channel and hands back the outcome; they
 * differ in the context that limits the wait and in whether the caller learns the result. The
 * notice keys sit in one table for the whole process behind a mutex, and nothing here removes
 * them.
 */
#include "internal/agent/result_send.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/log.h"

namespace quorel::agent {
namespace {

constexpr base::Duration kFinalSendWait = std::chrono::seconds(5);

struct NotifiedTable {
  std::mutex mu;
  // The transparent comparator lets contains look up a string_view without building a string
  // first.
  std::set<std::string, std::less<>> keys;
};

NotifiedTable& Notified() {
  static NotifiedTable* table = new NotifiedTable();  // lives as long as the process
  return *table;
}

// Ok when taken; the error otherwise (closed, or the context ended).
base::Result<> Offer(ResultChan& out, const base::Context& ctx, StreamResult result,
                     std::string_view who) {
  base::Result<> r = out.Send(ctx, std::move(result));
  // Only a closed channel is logged; an ended context is returned without a log line.
  if (!r && r.error().Is(base::kClosed)) {
    base::Log("agent", "{} recovered (send on closed channel): {}", who, r.error());
  }
  return r;
}

}  // namespace

void SafeSend(ResultChan& out, const base::Context& ctx, StreamResult result) {
  (void)Offer(out, ctx, std::move(result), "safeChSend");
}

bool SafeSendNotice(ResultChan& out, const base::Context& ctx, StreamResult result) {
  return Offer(out, ctx, std::move(result), "safeChSendNotice").has_value();
}

void SendFinal(ResultChan& out, StreamResult result) {
  // Starts from the background context because the turn's own may already have ended, which would
  // stop the final result from going out.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFinalSendWait);
  base::ScopedCancel release(cancel);
  (void)Offer(out, ctx, std::move(result), "sendFinal");
}

bool AlreadyNotified(std::string_view key) {
  NotifiedTable& t = Notified();
  std::lock_guard lock(t.mu);
  return t.keys.contains(key);
}

void NoteNotified(std::string_view key) {
  NotifiedTable& t = Notified();
  std::lock_guard lock(t.mu);
  // Noting a key twice changes nothing, as the set keeps one copy.
  t.keys.emplace(key);
}

StreamResult NoticeResult(std::string text) {
  StreamResult r;
  r.notice = std::move(text);
  return r;
}

StreamResult ErrorResult(std::string text, std::string code) {
  StreamResult r;
  r.error = std::move(text);
  r.code = std::move(code);
  return r;
}

StreamResult DoneResult() {
  StreamResult r;
  r.done = true;
  return r;
}

StreamResult DeltaResult(std::string text) {
  StreamResult r;
  r.delta = std::move(text);
  return r;
}

}  // namespace quorel::agent
