/*
 * Turns a room's stored events into rows of masked text for a model prompt, together with a count
 * of what was left out. PrepareContext drives the work: it fetches a window of events, gathers
 * edits and deletes, then walks the same events again to apply them, the read policy and masking.
 * The second walk depends on the first being complete, because a change is looked up by the id of
 * the message it refers to. The rows are then cut to a rune budget, from the newest backwards or
 * by relevance to a question, and the coverage is finished last since it needs the final row
 * count.
 */
#include "internal/teamassist/transcript.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/teamassist/redaction.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/store.h"

namespace quorel::teamassist {
namespace {

using teamproto::RoomEvent;

// Budgets count code points, not bytes: "Анна" is 4 runes but 8 bytes in UTF-8.
int64_t Runes(std::string_view s) { return static_cast<int64_t>(base::CountRunes(s)); }

// Decides how PrepareContext treats an event: kMessage may become a row, kChange is skipped
// without being counted, and kUnknown raises only unknown_kind, never the total.
enum class KindClass { kMessage, kChange, kUnknown };

KindClass Classify(std::string_view kind) {
  if (kind == "text" || kind == "file" || kind == "assistant") return KindClass::kMessage;
  if (kind == "edit" || kind == "delete" || kind == "system" || kind == "control" ||
      kind == "reaction") {
    return KindClass::kChange;
  }
  return KindClass::kUnknown;
}

// The author is kept because the target's author is known only in the second pass, where the two
// are compared.
struct Edit {
  std::string author;
  std::string text;  // masked
};

}  // namespace

void Write(base::JsonWriter& w, const Coverage& c) {
  w.BeginObject()
      .Field("messages_total", c.total)
      .Field("messages_available", c.available)
      .Field("messages_shown", c.shown)
      .Field("messages_hidden_by_policy", c.hidden_by_policy)
      .Field("messages_undecoded", c.undecoded)
      .Field("messages_unknown_kind", c.unknown_kind)
      .Field("transcript_partial", c.partial)
      .Field("transcript_notice", c.notice)
      .EndObject();
}

std::string FormatBytes(int64_t n) {
  // Tested against 1048575 so that the unit changes exactly at one mebibyte: 1048575 gives "1023
  // КБ", 1048576 gives "1 МБ".
  if (n > 1048575) return fmt::format("{} МБ", n / 1048576);
  if (n < 1024) return fmt::format("{} байт", n);
  return fmt::format("{} КБ", n / 1024);
}

std::string FileSummaryLine(const RoomEvent& event) {
  const std::string& name = event.file_name.empty() ? event.file_id : event.file_name;
  return fmt::format("[файл] {} ({}, {})", name, event.file_mime, FormatBytes(event.file_size));
}

bool AssistantReadAllowed(std::string_view policy, std::string_view me, const RoomEvent& event) {
  if (policy == "enabled") return true;
  if (policy == "disabled") return false;
  // Without this check an event with an empty author would match an empty `me` and count as mine.
  if (me.empty()) return false;
  if (event.author_user_id == me) return true;
  return std::ranges::find(event.mentions, me) != event.mentions.end();
}

std::string UntrustedWrap(std::string_view text) {
  std::string out(kUntrustedLine);
  out += text;
  return out;
}

std::string IndentContinuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // A CRLF pair counts as one break, so "a\r\nb" yields one continuation line, while "a\n\nb"
      // yields two.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\n    ";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// PrepareContext calls this only for partial coverage. Unknown kinds are outside the total, so
// shown can equal total there; the second wording covers that case.
std::string CoverageReason(const Coverage& c) {
  std::string out = c.shown < c.total
                        ? fmt::format("ассистенту доступно {} из {} сообщений", c.shown, c.total)
                        : std::string("часть сообщений ассистенту недоступна");
  if (c.hidden_by_policy > 0) {
    out += fmt::format(" (скрыто политикой комнаты: {})", c.hidden_by_policy);
  }
  return out;
}

PlainText::PlainText(teamchat::Store& store) : store_(store) {}
// Defined here, where Crypto is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
PlainText::~PlainText() = default;

std::optional<std::string> PlainText::Of(const RoomEvent& event) {
  if (!event.body.empty()) return event.body;
  if (!tried_) {
    // Set before the attempt, so a failed Crypto::New is remembered and later sealed events give
    // nullopt without trying again.
    tried_ = true;
    if (auto crypto = teamchat::Crypto::New(store_)) crypto_ = std::move(*crypto);
  }
  if (crypto_ == nullptr) return std::nullopt;
  auto plain = crypto_->Decrypt(event);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// Unlike PlainText::Of, this ignores a clear body, builds a new Crypto on each call and passes the
// error on to the caller.
base::Result<std::string> DecryptForDisplay(teamchat::Store& store, const RoomEvent& event) {
  QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<teamchat::Crypto> crypto, teamchat::Crypto::New(store));
  return crypto->Decrypt(event);
}

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(d.size);
    const char32_t r = base::ToLowerRune(d.rune);
    // An undecodable byte ends the current token just as punctuation does. "Проект-42 v2" gives
    // "проект", "42", "v2".
    if (d.rune != base::kRuneError && base::IsLetterOrDigitRune(r)) {
      base::AppendRune(current, r);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next token
      // is built.
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::vector<ContextRow> TrimTail(const std::vector<ContextRow>& rows, int64_t limit) {
  int64_t total = 0;
  size_t first = rows.size();
  while (first > 0) {
    const int64_t n = Runes(rows[first - 1].text);
    // With rows of 5000, 2000 and 4000 runes and a limit of 8000, the last two are kept (6000) and
    // the first would make 11000.
    if (total + n > limit) break;
    total += n;
    --first;
  }
  return {rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end()};
}

std::vector<ContextRow> RankByQuery(std::string_view question, const std::vector<ContextRow>& rows,
                                    int64_t limit) {
  const std::vector<std::string> query = Tokenize(question);
  if (query.empty()) return rows;
  const std::unordered_set<std::string> wanted(query.begin(), query.end());
  // Per row, the question tokens it holds; the document frequency of each.
  std::vector<std::unordered_set<std::string>> present(rows.size());
  std::unordered_map<std::string, int64_t> df;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (std::string& t : Tokenize(rows[i].text)) {
      // The insert succeeds once per token and row, so df counts rows holding the token, not its
      // occurrences.
      if (wanted.contains(t) && present[i].insert(t).second) ++df[t];
    }
  }
  const double log_n = std::log(static_cast<double>(rows.size()));
  struct Scored {
    double score;
    size_t idx;
  };
  std::vector<Scored> scored;
  scored.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    double score = 0;
    for (const std::string& t : query) {
      // With 8 rows, ln 8 is about 2.08: a token found in one row adds 2.08, one found in two rows
      // adds 1.04. A token repeated in the question adds its share each time. df is at least 1
      // here because this row holds the token.
      if (present[i].contains(t)) score += log_n / static_cast<double>(df[t]);
    }
    scored.push_back({score, i});
  }
  // Stable, so rows with equal scores keep their time order.
  std::ranges::stable_sort(scored, [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<ContextRow> out;
  int64_t total = 0;
  for (const Scored& s : scored) {
    if (s.score <= 0) break;
    const int64_t n = Runes(rows[s.idx].text);
    // Skips rather than stops, so a shorter row of lower rank can still use the remaining budget.
    if (total + n > limit) continue;
    total += n;
    out.push_back(rows[s.idx]);
  }
  if (out.empty()) return rows;
  return out;
}

base::Result<PreparedContext> PrepareContext(teamchat::Store& store, std::string_view room_id,
                                             const SummarizeOpts& opts, std::string_view question) {
  const int64_t wanted = opts.limit > 0 ? opts.limit : kDefaultSummarizeLimit;
  // A wider window than requested, since changes, deleted and hidden events take up places in it.
  // The default of 50 reads 150 events; a limit of 10 gives 30, raised to 60.
  const int64_t fetch = std::max(kMinFetch, wanted * kRawContextMul);
  QUOREL_ASSIGN_OR_RETURN(std::vector<RoomEvent> events,
                          store.Messages(room_id, opts.since_seq, fetch));

  PlainText plain(store);
  // First pass: the edits and deletes, kept with their authors; only the
  // target's own author may change it (checked below).
  std::unordered_map<std::string, std::vector<Edit>> edits;
  std::unordered_map<std::string, std::set<std::string>> deletes;
  for (const RoomEvent& e : events) {
    if (e.ref_event_id.empty()) continue;
    if (e.kind == "edit") {
      if (auto text = plain.Of(e)) {
        edits[e.ref_event_id].push_back({e.author_user_id, RedactSecrets(*text)});
      }
    } else if (e.kind == "delete") {
      deletes[e.ref_event_id].insert(e.author_user_id);
    }
  }

  PreparedContext out;
  Coverage& c = out.coverage;
  std::optional<std::string> policy;
  std::string me;
  for (const RoomEvent& e : events) {
    const KindClass kind = Classify(e.kind);
    if (kind == KindClass::kChange) continue;
    if (kind == KindClass::kUnknown) {
      ++c.unknown_kind;
      continue;
    }
    // Checked before the total is raised, so a deleted message leaves no trace in the coverage. A
    // delete by another author has no effect.
    if (auto it = deletes.find(e.id); it != deletes.end() && it->second.contains(e.author_user_id)) {
      continue;
    }
    ++c.total;
    // Room policy and my id are read once, at the first message that needs them. If the room
    // cannot be read, the policy is empty, which admits only my own events and those mentioning
    // me.
    if (!policy) {
      auto room = store.Room(room_id);
      policy = room ? room->policy.assistant_read : std::string();
      me = store.MyUserID();
    }
    if (!AssistantReadAllowed(*policy, me, e)) {
      ++c.hidden_by_policy;
      continue;
    }
    ++c.available;
    if (e.kind == "file") {
      out.rows.push_back({e.author_user_id, FileSummaryLine(e)});
      continue;
    }
    const Edit* edit = nullptr;
    if (auto it = edits.find(e.id); it != edits.end()) {
      for (const Edit& ed : it->second) {
        // No break: the last matching edit in fetch order wins. The pointer stays valid because
        // `edits` is not changed in this pass.
        if (ed.author == e.author_user_id) edit = &ed;
      }
    }
    // An edit replaces the original without opening it, so an edited message is not counted as
    // undecoded even if its original text could not be had.
    if (edit != nullptr) {
      out.rows.push_back({e.author_user_id, edit->text});
      continue;
    }
    auto text = plain.Of(e);
    if (!text) {
      ++c.undecoded;
      continue;
    }
    out.rows.push_back({e.author_user_id, RedactSecrets(*text)});
  }

  if (question.empty()) {
    out.rows = TrimTail(out.rows, kContextRuneLimit);
  } else {
    int64_t total = 0;
    for (const ContextRow& r : out.rows) total += Runes(r.text);
    if (total > kContextRuneLimit) out.rows = RankByQuery(question, out.rows, kContextRuneLimit);
  }
  // Taken after the budget cut, so rows dropped for length also make the coverage partial. With 10
  // messages, 2 hidden, 1 undecoded and 2 cut, available is 8 and shown is 5.
  c.shown = static_cast<int64_t>(out.rows.size());
  c.partial = c.shown < c.total || c.undecoded > 0 || c.unknown_kind > 0;
  if (c.partial) {
    c.notice = fmt::format(
        "Переписка показана не полностью: {}. Выводы о числе участников и полноте обсуждения "
        "могут быть неверны.",
        CoverageReason(c));
  }
  return out;
}

}  // namespace quorel::teamassist
