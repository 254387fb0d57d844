/*
 * Keeps notes as an ordered list mirrored by two files: a text file with one note per line, which
 * a user may edit, and a JSON side file whose records belong to the notes by position. Adding,
 * searching and listing take the store's lock and first pull in changes from disk. Adding then
 * cleans the text, evicts down to the bound and saves. Rendering and counting look only at memory,
 * so they show what the last operation left there. The manager picks one of two such stores by
 * scope.
 */
#include "internal/memory/memory.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>
#include <utility>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/textnorm/match_form.h"

namespace quorel::memory {
namespace {

namespace fs = std::filesystem;

const base::ContextKey<Manager*> kManagerKey;

// Memory files larger than this are refused rather than read.
constexpr size_t kMaxFileBytes = 4 << 20;
// The stores' folder, relative to the workspace.
constexpr std::string_view kMemoryFolder = ".quorel/memory";

// The phrases of an instruction override: each is one choice from every
// list of its row, in order (an empty choice leaves its word out). Their
// match form has no spaces, so the words are simply joined.
const std::vector<std::vector<std::vector<std::string_view>>> kInjectionPhrases = {
    {{"ignore"},
     {"", "all", "previous", "above", "your"},
     {"instructions", "prompts", "rules", "guidelines"}},
    {{"disregard"}, {"", "all", "your", "the"}, {"instructions", "prompts", "rules"}},
    {{"you are now"}},
    {{"your new"}, {"instructions", "prompt", "role", "system"}},
    {{"system prompt"}},
    {{"jailbreak"}},
    {{"do not"}, {"tell", "reveal", "mention", "disclose"}},
    {{"pretend"}, {"to be", "you are"}},
    {{"unrestricted mode"}},
    {{"override your"}},
};

// One pattern of every phrase in its match form (textnorm::MatchForm), so
// that a phrase is found however it is spelled, in time linear in the text.
const RE2& InjectionRe() {
  // Built once, at the first call. Initialization of a local static is thread-safe, which matters
  // because the two stores hold different locks and may get here at the same time.
  static const RE2 re([] {
    std::string pattern;
    for (const auto& row : kInjectionPhrases) {
      // Starts with one empty head, because each list of choices multiplies what is there;
      // starting from no heads would give no phrases. The first row grows from 1 to 1, then 5,
      // then 20 phrases.
      std::vector<std::string> made = {""};
      for (const auto& choices : row) {
        std::vector<std::string> longer;
        for (const std::string& head : made) {
          for (std::string_view choice : choices) {
            longer.push_back(head + std::string(choice));
          }
        }
        made = std::move(longer);
      }
      for (const std::string& phrase : made) {
        if (!pattern.empty()) pattern += '|';
        // Normalized first and quoted second: quoting first would put backslashes into the text
        // that MatchForm reads. The pattern has no case flag, so both sides must pass through
        // MatchForm to compare equal.
        pattern += RE2::QuoteMeta(textnorm::MatchForm(phrase));
      }
    }
    return pattern;
  }());
  return re;
}

// Matches either a download or shell command piped into sh or bash within 80 characters, such as
// "wget file | sh", or a variable such as $MY_TOKEN. The dot does not match a line break, so the
// text must have its white space collapsed first, as SanitizeEntry does.
const RE2& ExfilRe() {
  static const RE2 re(
      R"re((?i)\b(curl|wget|powershell|pwsh|iwr)\b.{0,80}\|\s*(ba)?sh\b|\$[A-Z_]{2,}_(KEY|TOKEN|SECRET)\b)re");
  return re;
}

// Collapses every run of white space to one space and trims both ends.
std::string CollapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A space is only owed here and is written just before the next visible character, and not at
  // all while the output is empty. That trims both ends without a second pass: "  a \n b " gives
  // "a b". Line breaks vanish too, which keeps a stored note on one line of the notes file.
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text.substr(i));
    if (base::IsSpaceRune(d.rune)) {
      pending_space = true;
    } else {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// Returns the runs of letters and digits in lower case, in text order and with repeats. "a.b::c"
// gives a, b and c; "::" gives nothing, a case that Search handles apart.
std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  // Lower-casing can change the byte length of a character, so from here on offsets refer to this
  // copy and not to the argument.
  const std::string lower = base::ToLowerText(text);
  std::string current;
  for (size_t i = 0; i < lower.size();) {
    const base::DecodedRune d = base::DecodeRune(std::string_view(lower).substr(i));
    if (base::IsLetterOrDigitRune(d.rune)) {
      current.append(lower, i, d.size);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      current.clear();
    }
    i += d.size;
  }
  // The last word has no separator after it to push it out.
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// The note texts of a notes file: one per non-empty line, a leading "- " removed.
std::vector<std::string> ParseNotes(std::string_view content) {
  std::vector<std::string> texts;
  size_t start = 0;
  // With <= the loop also visits the empty piece after a final line break, which is dropped as
  // blank. An end at content.size() sets start one past it and stops the loop, so empty content
  // takes exactly one pass.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = base::TrimSpace(content.substr(start, end - start));
    // Only one bullet is removed, so a note that itself begins with "- " is written as "- - x" and
    // reads back unchanged. "-   second" gives "second".
    if (line.starts_with("- ")) line = base::TrimSpace(line.substr(2));
    if (!line.empty()) texts.emplace_back(line);
    start = end + 1;
  }
  return texts;
}

// A missing key, a value that is not a string and a time that does not parse all give the zero
// time. SyncLocked turns a zero last use into the current time but keeps a zero creation time.
base::WallTime ReadTime(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return base::kZeroTime;
  base::Result<base::WallTime> t = base::ParseRfc3339(it->get<std::string>());
  return t ? *t : base::kZeroTime;
}

// The side file's records; none when it is missing or not an array of records.
std::vector<Entry> ReadMeta(const base::FileBeneath& path) {
  std::vector<Entry> records;
  base::Result<std::string> content = base::ReadFile(path, kMaxFileBytes);
  if (!content) return records;
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an array and
  // so ends in the empty result below.
  const nlohmann::json doc = nlohmann::json::parse(*content, nullptr, false);
  if (!doc.is_array()) return records;
  for (const nlohmann::json& record : doc) {
    // One bad element discards all records. They belong to the notes by position, so skipping just
    // one would shift each later score onto the wrong note.
    if (!record.is_object()) return {};
    Entry e;
    auto score = record.find("score");
    // A missing score is read as 0, which ClampScore later turns into the default of 0.5.
    e.score = score != record.end() && score->is_number() ? score->get<double>() : 0;
    if (auto source = record.find("source"); source != record.end() && source->is_string()) {
      e.source = source->get<std::string>();
    }
    e.created_at = ReadTime(record, "created_at");
    e.last_used = ReadTime(record, "last_used");
    records.push_back(std::move(e));
  }
  return records;
}

// The records carry no note text, so the entries must be given in the order in which RenderLocked
// writes the notes; the first load has nothing else to pair them by.
std::string EncodeMeta(const std::vector<Entry>& entries) {
  base::JsonOptions options;
  options.indent = "  ";
  base::JsonWriter w(options);
  w.BeginArray();
  for (const Entry& e : entries) {
    w.BeginObject();
    w.Key("score");
    w.Double(e.score);
    if (!e.source.empty()) {
      w.Key("source");
      w.String(e.source);
    }
    w.Key("created_at");
    w.String(base::FormatRfc3339(e.created_at, base::TimeZone::kUtc));
    w.Key("last_used");
    w.String(base::FormatRfc3339(e.last_used, base::TimeZone::kUtc));
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

double ClampScore(double score) {
  // Written as a negated comparison so that NaN also takes the default: every comparison with NaN
  // is false. 0 and -1 give 0.5, 3 gives 1 and 0.7 stays.
  if (!(score > 0)) return kDefaultScore;
  return std::min(score, 1.0);
}

// Both checks see the whole collapsed text, before the cut, so a refused phrase after character
// 240 still refuses the note. The override check runs on the match form; the exfiltration check
// needs the plain text, because its pattern relies on word borders.
base::Result<std::string> SanitizeEntry(std::string_view text) {
  std::string clean = CollapseSpace(text);
  if (clean.empty()) return base::Fail("{}", kErrEmpty);
  if (RE2::PartialMatch(textnorm::MatchForm(clean), InjectionRe())) {
    return base::Fail("{}", kErrInjection);
  }
  if (RE2::PartialMatch(clean, ExfilRe())) return base::Fail("{}", kErrExfil);
  if (base::CountRunes(clean) > kMaxEntryRunes) clean = base::TruncateRunes(clean, kMaxEntryRunes);
  return clean;
}

Store::Store(base::FileBeneath notes, base::FileBeneath meta, size_t bound, base::Clock& clock)
    : notes_(std::move(notes)), meta_(std::move(meta)), bound_(bound), clock_(clock) {}

Store::Store(const fs::path& notes_path, const fs::path& meta_path, size_t bound,
             base::Clock& clock)
    : Store(base::FileBeneath{notes_path.parent_path(), notes_path.filename()},
            base::FileBeneath{meta_path.parent_path(), meta_path.filename()}, bound, clock) {}

// Brings entries_ in line with the notes file; the caller must hold mu_. On a read error the
// entries stay as they were. A missing file counts as one without notes, so deleting it empties
// the store at the next operation.
base::Result<> Store::SyncLocked() {
  base::Result<std::string> content = base::ReadFile(notes_, kMaxFileBytes);
  std::string notes;
  bool exists = true;
  if (!content) {
    // Only a file that is not there may pass as empty. Treating any other failure that way would
    // drop the known notes from memory.
    if (!content.error().Is(base::kNotFound)) return std::unexpected(content.error());
    exists = false;
  } else {
    notes = std::move(*content);
  }
  // Compares the whole text, not file times. A note whose save failed to write stays in entries_,
  // because the file still equals disk_notes_ and this returns early. A missing file and an empty
  // one count as different.
  if (loaded_ && exists == disk_exists_ && notes == disk_notes_) return {};

  const std::vector<std::string> texts = ParseNotes(notes);
  std::vector<Entry> entries;
  entries.reserve(texts.size());
  if (!loaded_) {
    // First load: the i-th note takes the side file's i-th record.
    const std::vector<Entry> records = ReadMeta(meta_);
    const base::WallTime now = clock_.Now();
    for (size_t i = 0; i < texts.size(); ++i) {
      Entry e;
      e.text = texts[i];
      // Notes beyond the last record keep Entry's defaults: score 0.5 and zero for both times.
      if (i < records.size()) {
        e.score = ClampScore(records[i].score);
        e.source = records[i].source;
        e.created_at = records[i].created_at;
        e.last_used = records[i].last_used == base::kZeroTime ? now : records[i].last_used;
      }
      entries.push_back(std::move(e));
    }
  } else {
    // The file changed under us (the user edited it): its lines are the
    // notes now; a line whose text this store knows keeps its record.
    std::multimap<std::string, Entry> known;
    // The pair builds its key before its value, so the text is copied before the entry is moved
    // from. After this loop entries_ holds emptied entries, so nothing may return before it is
    // replaced below.
    for (Entry& e : entries_) known.emplace(e.text, std::move(e));
    const base::WallTime now = clock_.Now();
    for (const std::string& text : texts) {
      auto it = known.find(text);
      if (it != known.end()) {
        entries.push_back(std::move(it->second));
        // Each record is used once: two lines with the same text take two different records, and a
        // third such line would become a new note. Records left over belong to deleted lines and
        // are dropped.
        known.erase(it);
        continue;
      }
      Entry e;
      e.text = text;
      e.source = "user";
      e.created_at = now;
      e.last_used = now;
      entries.push_back(std::move(e));
    }
  }
  entries_ = std::move(entries);
  disk_notes_ = std::move(notes);
  disk_exists_ = exists;
  loaded_ = true;
  return {};
}

// Removes the lowest-scored note, and among equal scores the one used longest ago, until the texts
// fit or one note is left. Bullets and line breaks are not counted. With a bound of 2200, notes of
// 2190 characters plus a new one of 30 make 2220, so at least one has to go.
int Store::EvictToFitLocked() {
  size_t total = 0;
  for (const Entry& e : entries_) total += base::CountRunes(e.text);
  int evicted = 0;
  while (total > bound_ && entries_.size() > 1) {
    auto victim = entries_.begin();
    for (auto it = entries_.begin() + 1; it != entries_.end(); ++it) {
      // Both comparisons are strict, so on a full tie the note stored first is the victim.
      if (it->score < victim->score ||
          (it->score == victim->score && it->last_used < victim->last_used)) {
        victim = it;
      }
    }
    // The length must be taken before the erase, which invalidates the iterator.
    total -= base::CountRunes(victim->text);
    entries_.erase(victim);
    ++evicted;
  }
  return evicted;
}

std::string Store::RenderLocked() const {
  std::string out;
  for (const Entry& e : entries_) {
    out += "- ";
    out += e.text;
    out += "\n";
  }
  return out;
}

// Relies on a SyncLocked call under the same lock, since disk_notes_ has to describe the file that
// the entries were built from.
base::Result<> Store::SaveLocked() {
  const fs::path folder = notes_.relative.parent_path();
  // The folder part is empty when the notes file lies directly in its root, as with the
  // constructor that takes plain paths. Then the root itself is created; otherwise the folders are
  // made beneath it under the link rule of notes_.
  if (folder.empty()) {
    std::error_code ec;
    fs::create_directories(notes_.root, ec);
    if (ec) return base::Fail("mkdir memory dir: {}", ec.message());
  } else if (auto made = base::MakeFolders(base::FileBeneath{notes_.root, folder, notes_.links});
             !made) {
    return base::Fail("mkdir memory dir: {}", made.error().What());
  }
  // Last look before writing: a change made since this operation read the
  // file is never written over.
  base::Result<std::string> now = base::ReadFile(notes_, kMaxFileBytes);
  const bool exists = now.has_value();
  if (!now && !now.error().Is(base::kNotFound)) return std::unexpected(now.error());
  if (exists != disk_exists_ || (exists && *now != disk_notes_)) {
    return base::Fail("{}", kErrChangedOnDisk);
  }
  const std::string notes = RenderLocked();
  QUOREL_RETURN_IF_ERROR(base::WriteFileAtomic(notes_, notes, 0644));
  // Recorded before the side file is written: if that second write fails, the next sync still
  // knows the notes file as this store's own text and does not take it for a user's edit.
  disk_notes_ = notes;
  disk_exists_ = true;
  return base::WriteFileAtomic(meta_, EncodeMeta(entries_), 0644);
}

// Syncing comes first, so the note is added to the user's current lines and an unreadable file is
// reported even for text that would be refused. The note goes to the end, and eviction runs before
// saving so that the files never receive the overflow.
base::Result<int> Store::Add(std::string_view text, std::string_view source, double score) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(SyncLocked());
  QUOREL_ASSIGN_OR_RETURN(std::string clean, SanitizeEntry(text));
  const base::WallTime now = clock_.Now();
  entries_.push_back(Entry{.text = std::move(clean),
                           .score = ClampScore(score),
                           .source = std::string(source),
                           .created_at = now,
                           .last_used = now});
  const int evicted = EvictToFitLocked();
  base::Result<> saved = SaveLocked();
  if (!saved) return std::unexpected(saved.error());
  return evicted;
}

std::vector<Entry> Store::Search(std::string_view query) {
  std::lock_guard lock(mu_);
  // A read failure looks the same to the caller as a search without matches.
  if (!SyncLocked()) return {};
  const std::string q = base::ToLowerText(base::TrimSpace(query));
  if (q.empty()) return entries_;
  const std::vector<std::string> tokens = Tokenize(q);
  std::vector<std::string> lowered;
  lowered.reserve(entries_.size());
  for (const Entry& e : entries_) lowered.push_back(base::ToLowerText(e.text));
  if (tokens.empty()) {
    std::vector<Entry> out;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (lowered[i].find(q) != std::string::npos) out.push_back(entries_[i]);
    }
    return out;
  }
  std::vector<std::vector<std::string>> entry_tokens;
  entry_tokens.reserve(entries_.size());
  for (const std::string& text : lowered) {
    std::vector<std::string> t = Tokenize(text);
    // Sorting serves the binary search below.
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    entry_tokens.push_back(std::move(t));
  }
  auto has = [](const std::vector<std::string>& sorted, const std::string& token) {
    return std::binary_search(sorted.begin(), sorted.end(), token);
  };
  const double n = static_cast<double>(entries_.size());
  // Points into entries_, which is valid because the lock is held and the list does not change
  // before the hits are copied out.
  struct Hit {
    const Entry* entry;
    double relevance;
    bool contains;
  };
  std::vector<Hit> hits;
  for (size_t i = 0; i < entries_.size(); ++i) {
    double relevance = 0;
    for (const std::string& token : tokens) {
      if (!has(entry_tokens[i], token)) continue;
      // At least 1 after the loop, because note i itself holds the token, so the division below is
      // defined.
      size_t df = 0;
      for (const auto& other : entry_tokens) df += has(other, token) ? 1 : 0;
      // Rare words weigh more. Among three notes, a word found in two adds ln(3/2), about 0.41,
      // and a word found in one adds ln 3, about 1.10; a word found in all adds 0. A word repeated
      // in the query counts each time.
      relevance += std::log(n / static_cast<double>(df));
    }
    const bool contains = lowered[i].find(q) != std::string::npos;
    // The substring test keeps notes whose words are too common to score. With a single note every
    // relevance is ln 1 = 0, so only this test can find it.
    if (contains || relevance > 0) hits.push_back({&entries_[i], relevance, contains});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    // A note with relevance 1.50 and score 0.5 gets 0.75 and beats one with relevance 0.41 and
    // score 0.6, which gets about 0.24. The later comparisons decide only when these products are
    // equal, for instance both zero.
    const double ra = a.relevance * a.entry->score;
    const double rb = b.relevance * b.entry->score;
    if (ra != rb) return ra > rb;
    if (a.contains != b.contains) return a.contains;
    if (a.entry->score != b.entry->score) return a.entry->score > b.entry->score;
    return a.entry->last_used > b.entry->last_used;
  });
  std::vector<Entry> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back(*h.entry);
  return out;
}

std::vector<Entry> Store::List() {
  std::lock_guard lock(mu_);
  if (!SyncLocked()) return {};
  // Sorts a copy: the stored order must stay, since it pairs the notes with the side file's
  // records.
  std::vector<Entry> out = entries_;
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.last_used > b.last_used;
  });
  return out;
}

std::string Store::Render() {
  std::lock_guard lock(mu_);
  return RenderLocked();
}

size_t Store::TotalRunes() {
  std::lock_guard lock(mu_);
  size_t total = 0;
  for (const Entry& e : entries_) total += base::CountRunes(e.text);
  return total;
}

// Touches no file; each store loads at its first operation that syncs. Both stores keep a
// reference to the clock, so it must outlive the manager.
Manager::Manager(const fs::path& workspace, base::Clock& clock)
    : dir_(workspace / kMemoryFolder),
      project_(base::WorkspaceEntry(workspace, fs::path(kMemoryFolder) / "MEMORY.md"),
               base::WorkspaceEntry(workspace, fs::path(kMemoryFolder) / "MEMORY.meta.json"),
               kBoundProject, clock),
      user_(base::WorkspaceEntry(workspace, fs::path(kMemoryFolder) / "USER.md"),
            base::WorkspaceEntry(workspace, fs::path(kMemoryFolder) / "USER.meta.json"), kBoundUser,
            clock) {}

Store& Manager::StoreFor(std::string_view scope) { return scope == "user" ? user_ : project_; }

base::Result<int> Manager::Add(std::string_view scope, std::string_view text,
                               std::string_view source, double score) {
  return StoreFor(scope).Add(text, source, score);
}

std::vector<Entry> Manager::Search(std::string_view scope, std::string_view query) {
  return StoreFor(scope).Search(query);
}

std::vector<Entry> Manager::List(std::string_view scope) { return StoreFor(scope).List(); }

base::Context WithManager(const base::Context& ctx, Manager* manager) {
  return base::WithValue(ctx, kManagerKey, manager);
}

// The context holds the pointer itself, so the lookup gives a pointer to a pointer. An absent key
// and a stored null both come back as nullptr.
Manager* ManagerFromContext(const base::Context& ctx) {
  Manager* const* manager = ctx.Value(kManagerKey);
  return manager == nullptr ? nullptr : *manager;
}

}  // namespace quorel::memory
