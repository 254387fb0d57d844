/*
 * Shortens a long message history for a model call by replacing its middle with placeholder
 * anchors, while the first turns and a recent tail stay verbatim. Compact prunes new tool outputs,
 * drops outdated folds and, past the thresholds, lets WithAnchors record a fold and Build render
 * the view. The folds live in a JSON file per session, reread on every call. Each new fold also
 * starts a background thread that writes a summary file, which a later Build picks up by the
 * fold's number. The mutex guards the bookkeeping of those threads, not the files.
 */
#include "internal/agent/anchored_compaction.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/session_files.h"
#include "internal/agent/tool_output.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;

// Used when the settings give no positive limit; compared with the content's size in bytes, not
// runes.
constexpr int64_t kDefaultToolOutputLen = 16'000;
// Also the ordinal of the first user message that may be folded: with 2, everything before the
// third user message stays verbatim.
constexpr int kHeadTurns = 2;
constexpr int kMinTailTurns = 2;
constexpr int kAssistantFloor = 6;
constexpr size_t kMaxStateBytes = 1 << 20;
constexpr size_t kMaxSummaryBytes = 1 << 20;
constexpr auto kSummaryTimeout = std::chrono::seconds(60);
constexpr size_t kToolLineRunes = 200;
// 45,000 head runes and 15,000 tail runes make up exactly this cap, so a cut text exceeds it only
// by the marker between them.
constexpr size_t kMiddleMaxRunes = 60'000;
constexpr size_t kMiddleHeadRunes = 45'000;
constexpr size_t kMiddleTailRunes = 15'000;

// Index of the user message with the 0-based ordinal `ordinal`; 0 when absent.
size_t UserIndex(const std::vector<provider::Message>& msgs, int64_t ordinal) {
  // A result of 0 is ambiguous between "absent" and "the very first message"; Compact and Build
  // treat it as nothing to fold.
  int64_t n = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].role != "user") continue;
    if (n == ordinal) return i;
    ++n;
  }
  return 0;
}

// Counts user messages before index `to`, which is also the ordinal of the first user message at
// or after it. If five precede a user message at `to`, the result is 5 and UserIndex(msgs, 5)
// leads back to `to`.
int64_t UserCount(const std::vector<provider::Message>& msgs, size_t to) {
  int64_t n = 0;
  for (size_t i = 0; i < std::min(to, msgs.size()); ++i) n += msgs[i].role == "user" ? 1 : 0;
  return n;
}

provider::Message Text(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut falls on the start of a
// character. A text shorter than `n` runes comes back whole.
std::string LastRunes(std::string_view s, size_t n) {
  size_t pos = s.size();
  for (size_t k = 0; k < n && pos > 0; ++k) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  }
  return std::string(s.substr(pos));
}

// A compaction whose view is `view`; `whole` (the working copy of the
// history) is kept as its spare when the view is not the same storage.
Compaction Built(std::vector<provider::Message> view, std::string label,
                 std::vector<provider::Message>&& whole) {
  Compaction c{.messages = std::move(view), .label = std::move(label)};
  // Build hands the working copy itself over as the view when nothing is folded.
  if (!whole.empty()) c.spare = std::move(whole);
  return c;
}

}  // namespace

// Flattens messages into labelled lines for the summarizer. Tool outputs are cut to 200 runes
// each, and messages of other roles are left out.
std::string MiddleText(const std::vector<provider::Message>& middle) {
  std::string text;
  for (const provider::Message& m : middle) {
    if (m.role == "tool") {
      std::string content = m.content;
      if (base::CountRunes(content) > kToolLineRunes) {
        content = base::TruncateRunes(content, kToolLineRunes) + "…";
      }
      text += fmt::format("[tool {}] {}\n", m.name, content);
    } else if (m.role == "user" || m.role == "assistant") {
      text += fmt::format("{}: {}\n", m.role, m.content);
    }
  }
  // A text of 100,000 runes keeps its first 45,000 and last 15,000; the 40,000 between them give
  // way to the marker.
  if (base::CountRunes(text) > kMiddleMaxRunes) {
    text = base::TruncateRunes(text, kMiddleHeadRunes) + "\n[…середина обрезана…]\n" +
           LastRunes(text, kMiddleTailRunes);
  }
  return text;
}

AnchoredCompactor::AnchoredCompactor(fs::path session_io, CompactionSettings settings,
                                     SummarizeFunc summarize)
    : session_io_(std::move(session_io)),
      settings_(settings),
      thresholds_(ThresholdsFor(settings.context_window, settings.hard_cap)),
      summarize_(std::move(summarize)),
      life_(base::WithCancel(base::Context::Background())) {}

// The summary threads capture `this`, so they must be joined before the members go away.
AnchoredCompactor::~AnchoredCompactor() { Close(); }

// Cancelling comes first so that a summarizer that honours its context can end early instead of
// using up its timeout. The cancellation is permanent: a summary requested later starts with a
// cancelled context.
void AnchoredCompactor::Close() {
  life_.second();
  WaitSummaries();
}

// Takes the thread handles under the lock but joins outside it, because a finishing thread needs
// the same mutex for its handover and would otherwise deadlock with this call. Summaries started
// after the swap are not waited for.
void AnchoredCompactor::WaitSummaries() {
  std::map<uint64_t, std::thread> running;
  std::thread ended;
  {
    std::lock_guard lock(mu_);
    running.swap(running_);
    ended = std::move(ended_);
  }
  if (ended.joinable()) ended.join();
  for (auto& [id, t] : running) t.join();
}

// At most one finished thread is parked in `ended_`, so three running summaries and a parked one
// give 4.
size_t AnchoredCompactor::UnjoinedSummaries() {
  std::lock_guard lock(mu_);
  return running_.size() + (ended_.joinable() ? 1 : 0);
}

// With session_io_ "/w/.quorel/session-io", the state folder is "/w/.quorel" and a session's file
// becomes "session-io/<id>/compaction.json" relative to it.
base::FileBeneath AnchoredCompactor::In(const fs::path& path) const {
  // Beneath the state folder, so that no link planted in session-io (or as
  // session-io) is read, written or removed through.
  const fs::path state = session_io_.parent_path();
  return base::StateEntry(state, path.lexically_relative(state));
}

base::Result<> AnchoredCompactor::MakeFolder(const fs::path& folder) const {
  std::error_code ec;
  fs::create_directories(session_io_.parent_path(), ec);
  return base::MakeFolders(In(folder));
}

// The id becomes a path component, so Compact lets only ids that pass ValidFileNameID get here.
fs::path AnchoredCompactor::StatePath(std::string_view session_id) const {
  return session_io_ / std::string(session_id) / "compaction.json";
}

fs::path AnchoredCompactor::SummaryPath(std::string_view session_id, int64_t seq) const {
  return session_io_ / std::string(session_id) / "summaries" / fmt::format("{}.md", seq);
}

// A missing, unreadable or non-object file gives the default state. A field of the wrong type,
// such as a string for "seq", makes the JSON library throw and discards everything read so far,
// not just that fold.
CompactionState AnchoredCompactor::LoadState(std::string_view session_id) const {
  CompactionState state;
  base::Result<std::string> text = base::ReadFile(In(StatePath(session_id)), kMaxStateBytes);
  if (!text) return state;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return state;
  try {
    if (auto it = j.find("next_seq"); it != j.end() && it->is_number_integer()) {
      state.next_seq = std::max<int64_t>(it->get<int64_t>(), 1);
    }
    if (auto it = j.find("folds"); it != j.end() && it->is_array()) {
      for (const nlohmann::json& f : *it) {
        if (!f.is_object()) continue;
        CompactionFold fold{.seq = f.value("seq", int64_t{0}),
                            .end_turn = f.value("end_turn", int64_t{0})};
        // An entry without "seq" reads as 0 and is dropped here, since numbers start at 1.
        if (fold.seq >= 1 && fold.end_turn >= 0) state.folds.push_back(fold);
      }
    }
  } catch (const nlohmann::json::exception&) {
    return CompactionState{};
  }
  // Keeps the next number above every listed fold: a stored next_seq of 2 beside a fold 4 becomes
  // 5. Otherwise a new fold could share a number, and so a summary file, with an old one.
  for (const CompactionFold& f : state.folds) state.next_seq = std::max(state.next_seq, f.seq + 1);
  return state;
}

// Best effort: a failure is not reported, and the caller goes on with its state in memory.
void AnchoredCompactor::SaveState(std::string_view session_id, const CompactionState& state) const {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("next_seq", state.next_seq);
  w.Key("folds");
  w.BeginArray();
  for (const CompactionFold& f : state.folds) {
    w.BeginObject();
    w.Field("seq", f.seq);
    w.Field("end_turn", f.end_turn);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  const fs::path path = StatePath(session_id);
  if (!MakeFolder(path.parent_path())) return;
  (void)base::WriteFileAtomic(In(path), w.Take(), 0644);
}

Compaction AnchoredCompactor::Compact(std::string_view session_id,
                                      const std::vector<provider::Message>& messages,
                                      int64_t sent_len, Compaction previous) {
  // The whole history is the previous working copy, else (nothing was
  // folded) the previous view; the other buffer takes a folded view.
  const bool had_spare = !previous.spare.empty();
  // Reuses the buffers of the previous result, then refills the working copy from `messages`.
  // `had_spare` is worked out beforehand because the move empties its source.
  std::vector<provider::Message> msgs = std::move(had_spare ? previous.spare : previous.messages);
  std::vector<provider::Message> view_storage;
  if (had_spare) view_storage = std::move(previous.messages);
  provider::AssignMessages(msgs, messages);
  // Messages before this index keep their content as given; only later ones are pruned. A negative
  // length clamps to 0 and makes all of them eligible, one past the end makes none.
  const auto sent =
      static_cast<size_t>(std::clamp<int64_t>(sent_len, 0, static_cast<int64_t>(msgs.size())));
  const int64_t limit =
      settings_.tool_output_len > 0 ? settings_.tool_output_len : kDefaultToolOutputLen;
  for (size_t i = sent; i < msgs.size(); ++i) {
    if (msgs[i].role == "tool" && msgs[i].content.size() > static_cast<size_t>(limit)) {
      msgs[i].content = PruneToolOutput(msgs[i].content, static_cast<size_t>(limit));
    }
  }
  // Without a usable id nothing is read from or written to disk, and the middle is simply cut out
  // further down.
  const bool keeps_state = !session_id.empty() && ValidFileNameID(session_id);
  CompactionState state;
  // Must run before the gate check. A rollback may leave a history short enough to return early,
  // and folds not dropped then would look valid again once new messages had refilled the count.
  if (keeps_state) state = CurrentState(session_id, msgs);
  const int64_t total = EstimateMessagesTokens(msgs);
  if (total <= thresholds_.gate) return {std::move(msgs), "none"};

  int assistants = 0;
  for (const provider::Message& m : msgs) assistants += m.role == "assistant" ? 1 : 0;
  const size_t head = UserIndex(msgs, kHeadTurns);
  const size_t tail = FindTailStartIdxByTokens(msgs, thresholds_.tail_keep, kMinTailTurns);
  // Needs at least three user messages, a gap between head and tail, and either seven assistant
  // messages or a total above the hard threshold. Otherwise the whole history goes out, even if
  // folds are recorded.
  if (!(total > thresholds_.summary && head > 0 && head < tail &&
        (assistants > kAssistantFloor || total > thresholds_.hard))) {
    return {std::move(msgs), "none"};
  }
  if (keeps_state) {
    return WithAnchors(session_id, std::move(msgs), std::move(state), std::move(view_storage));
  }
  // The stateless form: the messages from `head` up to `tail` are dropped without a summary, and
  // one user and assistant pair stands in their place.
  std::vector<provider::Message> out(msgs.begin(), msgs.begin() + static_cast<ptrdiff_t>(head));
  out.push_back(Text("user", std::string(kCompactPlaceholder)));
  out.push_back(Text("assistant", std::string(kCompactAck)));
  out.insert(out.end(), msgs.begin() + static_cast<ptrdiff_t>(tail), msgs.end());
  return {std::move(out), "headtail"};
}

CompactionState AnchoredCompactor::CurrentState(std::string_view session_id,
                                                const std::vector<provider::Message>& msgs) {
  CompactionState state = LoadState(session_id);
  // Folds that reach past the history belong to messages a rollback or a
  // deletion removed: forget them (and their summaries) so a later fold over
  // new messages never carries an anchor of text that is gone.
  const int64_t users = UserCount(msgs, msgs.size());
  const size_t before = state.folds.size();
  // `end_turn` is the ordinal of the first user message after the fold, which must still exist. A
  // fold with end_turn 5 needs six user messages; with five left it is removed. `next_seq` stays
  // as it was, so a late summary of a dropped fold cannot land under a new fold's number.
  std::erase_if(state.folds, [&](const CompactionFold& f) {
    if (f.end_turn < users) return false;
    (void)base::RemoveFile(In(SummaryPath(session_id, f.seq)));
    return true;
  });
  if (state.folds.size() != before) SaveState(session_id, state);
  return state;
}

Compaction AnchoredCompactor::WithAnchors(std::string_view session_id,
                                          std::vector<provider::Message> msgs,
                                          CompactionState state,
                                          std::vector<provider::Message> out) {
  // A new fold starts where the last one ended, so folds follow each other without gaps or
  // overlap.
  const int64_t boundary_turn = state.folds.empty() ? kHeadTurns : state.folds.back().end_turn;
  const size_t boundary = UserIndex(msgs, boundary_turn);
  const size_t tail = FindTailStartIdxByTokens(msgs, thresholds_.tail_keep, kMinTailTurns);
  // Smaller stretches stay verbatim until enough tokens gather, so a new fold is not made for
  // every few messages.
  if (boundary < tail && EstimateMessagesTokens(msgs, boundary, tail) >= thresholds_.fold_min) {
    const int64_t seq = state.next_seq;
    // If nine user messages precede a tail that starts with a user message, end_turn is 9, and
    // Build finds the same index again through UserIndex.
    state.folds.push_back({.seq = seq, .end_turn = UserCount(msgs, tail)});
    state.next_seq = seq + 1;
    SaveState(session_id, state);
    RequestSummary(session_id, seq,
                   std::vector<provider::Message>(msgs.begin() + static_cast<ptrdiff_t>(boundary),
                                                  msgs.begin() + static_cast<ptrdiff_t>(tail)));
    std::vector<provider::Message> view = Build(session_id, msgs, state, std::move(out));
    return Built(std::move(view), "headtail", std::move(msgs));
  }
  // "none" means that this call added no fold; the view may still hold anchors of earlier ones.
  std::vector<provider::Message> view = Build(session_id, msgs, state, std::move(out));
  return Built(std::move(view), "none", std::move(msgs));
}

// Renders the head, one user and assistant pair per fold, then everything from the end of the last
// fold. `out` is the old view, overwritten in place to save copying messages that did not change.
std::vector<provider::Message> AnchoredCompactor::Build(std::string_view session_id,
                                                        std::vector<provider::Message>& msgs,
                                                        const CompactionState& state,
                                                        std::vector<provider::Message> out) const {
  const size_t head = UserIndex(msgs, kHeadTurns);
  const int64_t boundary_turn = state.folds.empty() ? kHeadTurns : state.folds.back().end_turn;
  const size_t tail = UserIndex(msgs, boundary_turn);
  // Without folds both indexes are equal, so this branch also covers a history that has none yet.
  if (head == 0 || head >= tail) {
    std::vector<provider::Message> whole = std::move(msgs);
    // A moved-from vector has no guaranteed content; Built relies on it being empty to tell that
    // the view took over the storage.
    msgs.clear();
    return whole;
  }
  size_t at = 0;
  // Puts `m` at the next place of the view unless an equal message is there.
  auto put = [&out, &at](const provider::Message& m) {
    if (at == out.size()) {
      out.push_back(m);
    } else if (!(out[at] == m)) {
      out[at] = m;
    }
    ++at;
  };
  for (size_t i = 0; i < head; ++i) put(msgs[i]);
  for (const CompactionFold& f : state.folds) {
    std::string anchor =
        fmt::format("{}\n<!-- quorel:compact-anchor id={} -->", kCompactPlaceholder, f.seq);
    // Read afresh on every build, so a summary that finished since the last call appears now.
    // While it is absent or blank, the anchor carries just the placeholder.
    if (base::Result<std::string> summary =
            base::ReadFile(In(SummaryPath(session_id, f.seq)), kMaxSummaryBytes)) {
      const std::string_view trimmed = base::TrimSpace(*summary);
      if (!trimmed.empty()) {
        anchor += "\n## Сжатый фрагмент диалога (асинхронное резюме)\n\n";
        anchor += trimmed;
      }
    }
    put(Text("user", std::move(anchor)));
    put(Text("assistant", std::string(kCompactAck)));
  }
  for (size_t i = tail; i < msgs.size(); ++i) put(msgs[i]);
  // Cuts off what remains of a longer previous view.
  out.resize(at);
  return out;
}

void AnchoredCompactor::RequestSummary(std::string_view session_id, int64_t seq,
                                       const std::vector<provider::Message>& middle) {
  // WithAnchors calls this once, when the fold is made; a summary that fails is not requested
  // again, and its anchor stays bare.
  if (!summarize_ || session_id.empty() || middle.empty()) return;
  std::string text = MiddleText(middle);
  std::lock_guard lock(mu_);
  // Threads need an id of their own because fold numbers repeat across sessions.
  const uint64_t id = next_id_++;
  // The thread reads its own entry only under mu_, which is held until it is stored.
  running_[id] =
      std::thread([this, id, sid = std::string(session_id), seq, text = std::move(text)] {
        Summarize(sid, seq, text);
        // Hand this thread over to be joined, and join the one that ended before.
        std::thread previous;
        {
          std::lock_guard ended_lock(mu_);
          auto it = running_.find(id);
          // Not listed: WaitSummaries has taken it and joins it.
          if (it == running_.end()) return;
          // A thread cannot join itself, so each one parks its handle here and takes out its
          // predecessor's. That keeps finished threads from piling up between calls to
          // WaitSummaries.
          previous = std::exchange(ended_, std::move(it->second));
          running_.erase(it);
        }
        if (previous.joinable()) previous.join();
      });
}

void AnchoredCompactor::Summarize(const std::string& sid, int64_t seq, const std::string& text) {
  {
    // An exception leaving a thread's function would end the whole process, so it is logged here
    // instead.
    try {
      // Derived from `life_`, so the call ends at the timeout or at Close, whichever comes first.
      auto [ctx, cancel] = base::WithTimeout(life_.first, kSummaryTimeout);
      base::ScopedCancel release(cancel);
      base::Result<std::string> summary = summarize_(ctx, sid, text);
      if (!summary) {
        base::Log("agent", "async summarize {} seq={}: {}", sid, seq, summary.error());
        return;
      }
      const fs::path path = SummaryPath(sid, seq);
      if (base::Result<> made = MakeFolder(path.parent_path()); !made) {
        base::Log("agent", "async summarize {} seq={}: mkdir: {}", sid, seq, made.error());
        return;
      }
      if (base::Result<> w = base::WriteFileAtomic(In(path), *summary, 0644); !w) {
        base::Log("agent", "async summarize {} seq={}: write: {}", sid, seq, w.error());
        return;
      }
      base::Log("agent", "async summarize {} seq={} ready: {} chars", sid, seq, summary->size());
    } catch (const std::exception& e) {
      base::Log("agent", "async summarize {} seq={}: {}", sid, seq, e.what());
    }
  }
}

}  // namespace quorel::agent
