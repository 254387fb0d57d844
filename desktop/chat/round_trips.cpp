/*
 * Lets a running turn stop and ask the page for a permission or an answer. The callbacks lead to
 * AskPermission and AskQuestion, which store a queue under a new id, emit the request with that id
 * and block. The reply comes in through ResolvePermission or ResolveQuestion, which finds the
 * queue by id and wakes the asker. The asker removes the id itself, whatever the outcome.
 * Permissions and questions have separate maps and mutexes, and the setters write without a lock,
 * so they belong before the first turn.
 */
#include "desktop/chat/round_trips.h"

#include "internal/base/random.h"
#include "internal/base/text.h"

namespace quorel::desktop {
namespace {

// Waits for an answer on `chan` until `limit` passes or `ctx` ends. Returns
// the answer, or nullopt with `cancelled` telling the two endings apart.
template <class T>
std::optional<T> WaitAnswer(const base::Context& ctx, base::Chan<T>& chan, base::Duration limit,
                            bool& cancelled) {
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel done(cancel);
  base::Result<T> got = chan.Recv(wait_ctx);
  if (got) return std::move(*got);
  // Asks the caller's context, not `wait_ctx`, which has also ended after a plain timeout and
  // could not tell the two apart.
  cancelled = ctx.Done();
  return std::nullopt;
}

permissions::Decision Approved() {
  permissions::Decision d;
  d.allowed = true;
  return d;
}

}  // namespace

RoundTrips::RoundTrips(ChatEvents& events, base::Clock& clock) : events_(events), clock_(clock) {}

permissions::PermissionCheckArgs RoundTrips::PermissionCallback(std::string session_id) {
  // The function keeps `this`, so the RoundTrips object must outlive the turns that carry it. The
  // session id is stored by value.
  return [this, sid = std::move(session_id)](const base::Context& ctx,
                                             const permissions::Request& request) {
    return AskPermission(ctx, sid, request);
  };
}

question::Asker RoundTrips::QuestionAsker(std::string session_id) {
  return [this, sid = std::move(session_id)](const base::Context& ctx,
                                             const question::Request& request) {
    return AskQuestion(ctx, sid, request);
  };
}

base::Result<permissions::Decision> RoundTrips::AskPermission(const base::Context& ctx,
                                                              const std::string& session_id,
                                                              const permissions::Request& request) {
  // The stored mode is read anew for every request: a change during the
  // turn counts from the next request on.
  if (session_mode_ && session_mode_(session_id) == "bypass") {
    return Approved();
  }
  // Either mode being "bypass" approves at once, with no event and no pending id.
  if (request.mode == "bypass") return Approved();

  const std::string id = base::NewUuid();
  auto chan = std::make_shared<base::Chan<PermissionAnswer>>(1);
  {
    // Stored before the event goes out: the page may answer at once, and ResolvePermission would
    // take an unknown id for a closed window.
    std::lock_guard lock(perm_mu_);
    perm_chans_[id] = chan;
  }
  WireEvent e = MakeEvent("perm_request", session_id);
  e["id"] = id;
  e["tool"] = request.tool;
  if (!request.args.empty()) e["args"] = request.args;
  if (!request.mode.empty()) e["mode"] = request.mode;
  events_.Emit(e);

  bool cancelled = false;
  std::optional<PermissionAnswer> answer = WaitAnswer(ctx, *chan, permission_timeout_, cancelled);
  {
    // Reached after an answer, a timeout and a cancel alike. From here on a late answer for this
    // id gets the closed notice.
    std::lock_guard lock(perm_mu_);
    perm_chans_.erase(id);
  }
  if (!answer) {
    if (cancelled) {
      // `err` is true when the context reports no error; kCancelled then takes its place, so a
      // cancelled request still ends as an error.
      base::Result<> err = ctx.Err();
      return err ? base::Error(base::kCancelled) : err.error();
    }
    // Silence until the limit counts as a refusal: the same value an explicit no gives, and not an
    // error.
    return permissions::Decision{};
  }
  if (!answer->approved) return permissions::Decision{};
  permissions::Decision d = Approved();
  // An edit needs both the flag and some text: `modified` with only spaces approves the call but
  // leaves `edited_args` unset.
  if (answer->modified && !base::TrimSpace(answer->text).empty()) d.edited_args = answer->text;
  return d;
}

base::Result<question::Answer> RoundTrips::AskQuestion(const base::Context& ctx,
                                                       const std::string& session_id,
                                                       const question::Request& request) {
  const std::string id = base::NewUuid();
  const auto deadline = clock_.Now() + request.timeout;
  auto chan = std::make_shared<base::Chan<QuestionAnswer>>(1);
  {
    std::lock_guard lock(question_mu_);
    question_chans_[id] = chan;
  }
  WireEvent e = MakeEvent("question_request", session_id);
  e["id"] = id;
  nlohmann::json q = {{"question", request.question}};
  if (!request.options.empty()) q["options"] = request.options;
  if (!request.default_answer.empty()) q["default"] = request.default_answer;
  // Cut to whole seconds: 1500 ms gives 1, and 500 ms gives 0, which leaves the field out.
  // `deadline_ms` keeps the milliseconds.
  const auto timeout_s = std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count();
  if (timeout_s != 0) q["timeout_s"] = timeout_s;
  q["deadline_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  e["question"] = std::move(q);
  events_.Emit(e);

  bool cancelled = false;
  std::optional<QuestionAnswer> answer = WaitAnswer(ctx, *chan, request.timeout, cancelled);
  {
    std::lock_guard lock(question_mu_);
    question_chans_.erase(id);
  }
  // A cancelled question ends with an error and no "question_answer" event; the three outcomes
  // below do send one.
  if (!answer && cancelled) {
    base::Result<> err = ctx.Err();
    return err ? base::Error(base::kCancelled) : err.error();
  }
  WireEvent reply = MakeEvent("question_answer", session_id);
  reply["id"] = id;
  nlohmann::json a = nlohmann::json::object();
  question::Answer out;
  if (!answer) {
    if (!request.default_answer.empty()) a["text"] = request.default_answer;
    a["timed_out"] = true;
    // The default is handed over as the text, but `answered` is not set, so the turn can tell it
    // from a real reply.
    out.text = request.default_answer;
    out.timed_out = true;
  } else if (answer->declined) {
    if (!answer->text.empty()) a["text"] = answer->text;
    a["declined"] = true;
    // Text sent along with a refusal goes into the event only; the turn does not get it.
    out.declined = true;
  } else {
    if (!answer->text.empty()) a["text"] = answer->text;
    out.text = answer->text;
    out.answered = true;
  }
  reply["question"] = std::move(a);
  events_.Emit(reply);
  return out;
}

base::Result<> RoundTrips::ResolvePermission(const std::string& id, bool approved, bool modified,
                                             std::string text) {
  std::shared_ptr<base::Chan<PermissionAnswer>> chan;
  {
    std::lock_guard lock(perm_mu_);
    auto it = perm_chans_.find(id);
    // The copied pointer keeps the queue alive after the unlock, even if the asker erases its
    // entry meanwhile.
    if (it != perm_chans_.end()) chan = it->second;
  }
  if (!chan) {
    WireEvent notice = MakeEvent("notice");
    notice["code"] = "perm_window_closed";
    notice["message"] = "The answer was not accepted: the confirmation window is already closed.";
    events_.Emit(notice);
    return base::Fail(base::kNotFound, "запрос разрешения {} не найден", base::Quote(id));
  }
  // A second answer before the first is taken is dropped.
  (void)chan->TrySend(PermissionAnswer{approved, modified, std::move(text)});
  // Success means the id was still open, not that this answer was the one taken.
  return base::Ok();
}

base::Result<> RoundTrips::ResolveQuestion(const std::string& id, std::string text, bool declined) {
  std::shared_ptr<base::Chan<QuestionAnswer>> chan;
  {
    std::lock_guard lock(question_mu_);
    auto it = question_chans_.find(id);
    if (it != question_chans_.end()) chan = it->second;
  }
  if (!chan) {
    WireEvent notice = MakeEvent("notice");
    notice["code"] = "question_window_closed";
    notice["message"] = "The answer was not accepted: the question is already closed.";
    events_.Emit(notice);
    return base::Fail(base::kNotFound, "вопрос {} не найден", base::Quote(id));
  }
  (void)chan->TrySend(QuestionAnswer{std::move(text), declined});
  return base::Ok();
}

// Also counts a request whose answer has arrived but whose asker has not yet woken to erase the
// id.
size_t RoundTrips::PendingPermissions() const {
  std::lock_guard lock(perm_mu_);
  return perm_chans_.size();
}

size_t RoundTrips::PendingQuestions() const {
  std::lock_guard lock(question_mu_);
  return question_chans_.size();
}

}  // namespace quorel::desktop
