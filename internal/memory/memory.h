#pragma once
// Long-term memory of a workspace: two small bounded sets of one-line notes
// that outlive sessions, project notes ("MEMORY.md") and notes about the
// user ("USER.md"), each with a JSON side file of scores and times under
// ".quorel/memory". When a new note overflows a set's bound the lowest-scored
// notes are evicted; notes that look like instruction overrides or secret
// exfiltration are refused. Thread-safe: each store has its own lock.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace quorel::memory {

inline constexpr size_t kBoundProject = 2200;  // characters
inline constexpr size_t kBoundUser = 1400;     // characters
inline constexpr size_t kMaxEntryRunes = 240;
inline constexpr double kDefaultScore = 0.5;

inline constexpr std::string_view kErrEmpty = "memory text empty";
inline constexpr std::string_view kErrInjection =
    "memory rejected: content looks like an instruction override (trust-boundary)";
inline constexpr std::string_view kErrExfil =
    "memory rejected: content looks like secret exfiltration";
inline constexpr std::string_view kErrChangedOnDisk =
    "memory file changed on disk while saving; nothing was written, try again";

struct Entry {
  std::string text;
  double score = kDefaultScore;  // above 0, at most 1
  std::string source;
  base::WallTime created_at = base::kZeroTime;
  base::WallTime last_used = base::kZeroTime;

  bool operator==(const Entry&) const = default;
};

// The text as it would be stored: white space runs become one space, ends
// trimmed, cut to kMaxEntryRunes characters. Errors: kErrEmpty, kErrInjection,
// kErrExfil.
base::Result<std::string> SanitizeEntry(std::string_view text);
// Score 0 or less becomes 0.5, above 1 becomes 1.
double ClampScore(double score);

// One set of notes. Its files are read at the first operation and again
// whenever the notes file changed on disk since this store last read or
// wrote it: the user's edits are merged (a note whose text is still there
// keeps its score and times; a new line becomes a note of score 0.5), never
// overwritten.
class Store {
 public:
  // Both files are opened beneath their folder: a link leading out of it (a
  // linked .quorel, say) fails instead of reaching another place.
  Store(base::FileBeneath notes, base::FileBeneath meta, size_t bound, base::Clock& clock);
  // Files named by plain paths, each beneath its own folder.
  Store(const std::filesystem::path& notes_path, const std::filesystem::path& meta_path,
        size_t bound, base::Clock& clock);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends a note and evicts to fit the bound (the new note may itself be
  // evicted; the last note never is), then rewrites both files atomically.
  // Returns the number evicted. Errors: SanitizeEntry's, the read error of
  // the notes file, "mkdir memory dir: ..." and write errors (the note then
  // stays in memory and the next save writes it).
  base::Result<int> Add(std::string_view text, std::string_view source, double score);
  // Best first: relevance (IDF of the query's tokens) times score, then
  // notes holding the whole query, then score, then recent use. A blank
  // query gives every note in stored order; a query without letters or
  // digits matches by substring. Empty when the files cannot be read.
  std::vector<Entry> Search(std::string_view query);
  // Every note, highest score first, then most recently used.
  std::vector<Entry> List();
  // The notes-file text: "- <text>\n" per note in stored order.
  std::string Render();
  // Characters of all note texts (0 before the first load).
  size_t TotalRunes();

  std::filesystem::path NotesPath() const { return notes_.Path(); }
  size_t Bound() const { return bound_; }

 private:
  base::Result<> SyncLocked();
  int EvictToFitLocked();
  base::Result<> SaveLocked();
  std::string RenderLocked() const;

  const base::FileBeneath notes_;
  const base::FileBeneath meta_;
  const size_t bound_;
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool loaded_ = false;
  // The notes file as this store last read or wrote it; nullopt-like empty
  // with `disk_exists_` false when there was none.
  std::string disk_notes_;
  bool disk_exists_ = false;
};

// The two stores of a workspace.
class Manager {
 public:
  // The stores live in <workspace>/.quorel/memory.
  explicit Manager(const std::filesystem::path& workspace,
                   base::Clock& clock = base::SystemClock::Get());

  // Scope "user" (exactly) selects the user store, anything else the project store.
  base::Result<int> Add(std::string_view scope, std::string_view text, std::string_view source,
                        double score);
  std::vector<Entry> Search(std::string_view scope, std::string_view query);
  std::vector<Entry> List(std::string_view scope);
  Store& StoreFor(std::string_view scope);
  Store& Project() { return project_; }
  Store& User() { return user_; }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  Store project_;
  Store user_;
};

// The agent puts its manager into every tool call's context; borrowed, it
// outlives the calls. nullptr when absent.
base::Context WithManager(const base::Context& ctx, Manager* manager);
Manager* ManagerFromContext(const base::Context& ctx);

}  // namespace quorel::memory
