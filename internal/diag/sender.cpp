/*
 * Delivers stored error artifacts to the collector from one background thread. Each pass takes a
 * batch of unmarked artifacts from the outbox, joins them with registry entries, builds a redacted
 * message and posts it; the outcome becomes a mark, a cooldown record, counters and a note for
 * waiting callers. An artifact left without a mark can be taken up again by a later pass. The
 * loop, Wake, Close and the Await methods share mu_ and one condition variable, so state changes
 * notify all waiters.
 */
#include "internal/diag/sender.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/diag/entry.h"
#include "internal/diag/post.h"
#include "internal/redact/json.h"
#include "internal/redact/redact.h"

namespace quorel::diag {
namespace {

int64_t UnixMs(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

Snapshot SanitizeSnapshot(const Snapshot& s) {
  Snapshot out = s;
  if (s.timings.is_object()) {
    // Redacted before bounding, so the size limit applies to the text that will really be sent. If
    // redaction does not return an object, the timings become null.
    nlohmann::json t = redact::Any(s.timings, kMaxMetaString);
    out.timings = t.is_object() ? BoundMeta(std::move(t), kMaxMetaBytes) : nlohmann::json();
  }
  if (out.loop) out.loop->last_tool = redact::Text(out.loop->last_tool, kMaxTextLen);
  return out;
}

// Merges two sources: code, symptom, cause, fix, source and count come from the registry entry,
// while version, session, time and snapshot come from the artifact. An empty symptom is left out,
// but cause and fix are written even when empty.
std::string BuildDiagMessage(std::string_view client_id, std::string_view profile,
                             const ErrorArtifact& a, const findings::RegistryEntry& e) {
  const Snapshot snap = SanitizeSnapshot(a.snapshot);
  base::JsonWriter w;
  w.BeginObject().Field("v", 1).Field("kind", "diag-error").Field("client_id", client_id);
  if (!profile.empty()) w.Field("profile", profile);
  w.Field("app_version", a.snapshot.version).Field("platform", "linux");
  if (!a.snapshot.session_id.empty()) w.Field("session_id", a.snapshot.session_id);
  w.Field("code", e.code);
  const std::string symptom = redact::Text(e.symptom, kMaxTextLen);
  if (!symptom.empty()) w.Field("symptom", symptom);
  w.Field("cause", redact::Text(e.cause, kMaxTextLen))
      .Field("fix", redact::Text(e.fix, kMaxTextLen))
      .Field("source", e.source)
      .Field("count", e.count);
  // Missing timings and a measured 0 both leave the field out.
  const double elapsed = MetaFloat(a.snapshot.timings, "elapsedMs").value_or(0);
  if (elapsed != 0) w.Field("elapsed", elapsed);
  w.Field("ts", UnixMs(a.timestamp));
  w.Key("snapshot");
  WriteSnapshot(w, snap);
  w.EndObject();
  return w.Take();
}

std::unique_ptr<Sender> Sender::Start(Options options) {
  // A null result means delivery is not configured, so callers must test it before use.
  if (options.config.url.empty() || options.client_id.empty() || options.outbox == nullptr) {
    return nullptr;
  }
  std::unique_ptr<Sender> s(new Sender(std::move(options)));
  // Started only after the object is complete; the raw pointer stays good because the destructor
  // joins the thread before the members go.
  s->loop_ = std::thread([p = s.get()] { p->Run(); });
  return s;
}

Sender::Sender(Options options) : o_(std::move(options)) {}

Sender::~Sender() { Close(); }

void Sender::Wake() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void Sender::Close() {
  // A concurrent second caller blocks in call_once until the join is done, so the thread has ended
  // whenever Close returns. It must not be called from the loop thread, which would be joining
  // itself.
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (loop_.joinable()) loop_.join();
  });
}

bool Sender::Stopped() const {
  std::lock_guard lock(mu_);
  return stop_;
}

Sender::Counters Sender::GetCounters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

int64_t Sender::Passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void Sender::AwaitPasses(int64_t n) const {
  std::unique_lock lock(mu_);
  // Also returns on stop, so a return does not prove that n passes were made.
  cv_.wait(lock, [&] { return passes_ >= n || stop_; });
}

std::optional<Sender::Outcome> Sender::AwaitOutcome(const std::string& artifact,
                                                    base::Duration limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return outcomes_.contains(artifact) || stop_; });
  auto it = outcomes_.find(artifact);
  // Nothing recorded by the time limit or the stop; an outcome already noted is still returned
  // after a stop.
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void Sender::Run() {
  for (;;) {
    // The first pass runs at once, without waiting for a wake or the sweep interval.
    Pass();
    std::unique_lock lock(mu_);
    ++passes_;
    cv_.notify_all();
    // A Wake during the pass leaves wake_ set, so this returns immediately and another pass
    // follows. Several wakes in that time collapse into one.
    cv_.wait_for(lock, o_.sweep_every, [&] { return wake_ || stop_; });
    if (stop_) return;
    wake_ = false;
  }
}

base::Result<> Sender::Deliver(const std::string& body) {
  base::Result<> r = PostDiag(o_.config.url, o_.config.token, body, o_.post_timeout);
  if (r) return r;
  {
    std::unique_lock lock(mu_);
    // Waits out the delay before the only retry. The predicate ignores wake_, so a new artifact
    // does not shorten the pause, while a stop ends it and returns the first error.
    if (cv_.wait_for(lock, o_.retry_delay, [&] { return stop_; })) return r;
  }
  return PostDiag(o_.config.url, o_.config.token, body, o_.post_timeout);
}

void Sender::Pass() {
  Outbox& box = *o_.outbox;
  const base::WallTime now = base::SystemClock::Get().Now();
  // The registry index: code + NUL + source, and the code alone (first wins).
  std::map<std::string, findings::RegistryEntry> index;
  if (o_.entries) {
    for (findings::RegistryEntry& e : o_.entries()) {
      if (e.code.empty()) continue;
      // Copied here because the next line moves the entry away. For entries "E1"/"a" and "E1"/"b",
      // the key "E1" keeps the first, and each pair has its own key.
      index.try_emplace(e.code, e);
      index[e.code + '\0' + e.source] = std::move(e);
    }
  }
  const std::vector<Pending> pending = box.PendingArtifacts(now, kSweepBatch);
  int64_t delivered = 0, deferred = 0, failed = 0;
  // Kept for those waiting on one artifact; the oldest go first.
  auto note = [&](const std::string& name, Outcome::Kind kind, std::string reason,
                  std::string detail = {}) {
    std::lock_guard lock(mu_);
    outcomes_[name] = Outcome{kind, std::move(reason), std::move(detail)};
    while (outcomes_.size() > kSweepBatch * 4) outcomes_.erase(outcomes_.begin());
    cv_.notify_all();
  };
  auto drop = [&](const std::string& name, const std::string& reason) {
    // Noted before marking, so a waiting caller learns of the drop even when the mark cannot be
    // written.
    note(name, Outcome::Kind::kDropped, reason);
    if (base::Result<> m = box.MarkBroken(name, reason); !m) {
      base::Log("diag-send", "{}: {}; пометка не поставлена: {}", name, reason, m.error().What());
    } else {
      base::Log("diag-send", "{} снят с доставки: {}", name, reason);
    }
  };
  for (const Pending& p : pending) {
    // Checked between artifacts so that Close waits for at most the current one; the rest keep no
    // mark.
    if (Stopped()) return;
    base::Result<std::string> bytes = base::ReadFile(p.file, kMaxArtifactBytes * 2);
    if (!bytes) {
      // A read error may pass, so the artifact is not marked broken, unlike one that does not
      // parse.
      note(p.name, Outcome::Kind::kFailed, bytes.error().What());
      continue;
    }
    base::Result<ErrorArtifact> a = ParseArtifact(*bytes);
    if (!a) {
      drop(p.name, "артефакт не разбирается: " + a.error().What());
      continue;
    }
    if (a->code.empty()) {
      drop(p.name, "в артефакте нет кода — коллектор не примет");
      continue;
    }
    findings::RegistryEntry entry;
    // Prefers the exact code and source, then any entry with that code. With neither, the message
    // is built from the artifact itself, with its text as symptom and a count of 1.
    if (auto it = index.find(a->code + '\0' + a->source); it != index.end()) {
      entry = it->second;
    } else if (auto only = index.find(a->code); only != index.end()) {
      entry = only->second;
    } else {
      entry = {.code = a->code, .symptom = a->message, .source = a->source, .count = 1};
    }
    const std::string body = BuildDiagMessage(o_.client_id, o_.config.profile, *a, entry);
    if (body.size() > kMaxSendBytes) {
      // The same artifact would be likely to exceed the limit again, so it is taken out of
      // delivery instead of being retried.
      drop(p.name, fmt::format("тело {} байт больше предела {}", body.size(), kMaxSendBytes));
      continue;
    }
    // Asked only after the checks above, so broken artifacts are dropped even during a cooldown. A
    // deferred one gets no mark and stays pending.
    if (!box.Allow(a->code, now)) {
      ++deferred;
      note(p.name, Outcome::Kind::kDeferred, "окно повторов по этому коду ещё не истекло");
      continue;
    }
    if (base::Result<> d = Deliver(body); !d) {
      {
        std::lock_guard lock(mu_);
        ++counters_.failed;
        counters_.last_error = d.error().What();
        ++failed;
      }
      PostProblem problem = DescribePostError(d.error());
      note(p.name, Outcome::Kind::kFailed, std::move(problem.reason), std::move(problem.detail));
      continue;
    }
    if (base::Result<> m = box.MarkSent(p.name, static_cast<int64_t>(body.size())); !m) {
      base::Log("diag-send", "{}: ушло, но пометка не поставлена: {}", p.name, m.error().What());
      {
        std::lock_guard lock(mu_);
        ++counters_.failed;
        counters_.last_error = m.error().What();
        ++failed;
      }
      // The collector has it; only the mark is missing.
      note(p.name, Outcome::Kind::kSent, "");
      continue;
    }
    // Uses the time after delivery, not the start of the pass, since posting and its retry may
    // take many seconds. Failed posts do not start a cooldown.
    box.Record(a->code, base::SystemClock::Get().Now());
    {
      std::lock_guard lock(mu_);
      ++counters_.delivered;
      ++delivered;
    }
    note(p.name, Outcome::Kind::kSent, "");
  }
  Counters totals;
  {
    std::lock_guard lock(mu_);
    counters_.deferred += deferred;
    // Copied under the lock so the log line below shows one consistent set of totals.
    totals = counters_;
  }
  const int pruned = box.PruneMarks();
  // Keeps idle sweeps out of the log; a pass that only deferred artifacts is still logged, because
  // pending is not empty.
  if (pending.empty() && delivered == 0 && failed == 0 && pruned == 0) return;
  const Outbox::Stats st = box.GetStats();
  base::Log(
      "diag-send",
      "проход: поднято {}, отправлено {} (всего {}), отложено окном {}, не ушло {} (всего {}), "
      "снято: возраст {}, неразбираемых/крупных {}, пометок без артефакта {}{}",
      pending.size(), delivered, totals.delivered, deferred, failed, totals.failed, st.retired,
      st.broken, pruned,
      failed > 0 && !totals.last_error.empty() ? ", последняя ошибка: " + totals.last_error
                                               : std::string());
}

}  // namespace quorel::diag
