#pragma once
// The trace of chat sessions: every event goes into an in-memory ring of the
// latest events of all sessions and, as one JSON line, into a file of its own
// session that is held near a size cap. Thread-safe: one mutex guards the ring
// and the files, so a session's lines reach its file in the order of Append.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/text.h"

namespace quorel::trace {

// One trace record and one line of a trace file:
// {"session_id":…,"ts":"2026-01-02T03:04:05.5+01:00","type":…,"data":{…}}
// ("data" is left out when empty; its keys are written in alphabetical order).
struct Event {
  std::string session_id;               // may be empty
  base::WallTime ts = base::kZeroTime;  // kZeroTime: Append uses the current time
  std::string type;
  nlohmann::json data = nlohmann::json::object();
};

// The event as its trace line, without the line feed.
std::string ToJsonLine(const Event& event);

// Whether a session id may name a trace file: 1 to 200 characters from
// A-Z a-z 0-9 . _ -, not starting with a dot.
bool ValidSessionId(std::string_view id);

// <per-machine folder>/traces.
std::filesystem::path DefaultDir();

struct WriterOptions {
  // Folder of the trace files; empty: the ring only, no files.
  std::filesystem::path dir;
  // Events kept in the ring over all sessions.
  size_t max_events = 2000;
  // A session file past this many bytes is rewritten with the newest of its
  // events that the ring holds (up to half this size), headed by a
  // "trace_pruned" marker counting the events dropped.
  size_t max_bytes = 1 << 20;
  // A session's file is closed after this long without events (it is opened
  // again by the next one), and at most max_open_files stay open.
  base::Duration idle_close = std::chrono::minutes(2);
  size_t max_open_files = 32;
  // Time source; the system clock when null.
  base::Clock* clock = nullptr;
};

class Writer {
 public:
  explicit Writer(WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const std::filesystem::path& Dir() const { return options_.dir; }

  // Adds the event to the ring (also after Close) and, unless closed, writes
  // it to <dir>/<session id>.jsonl (created 0600). Events whose session id
  // is empty or not a valid file name stay in the ring only. File failures
  // are not reported: the event stays in the ring.
  void Append(Event event);
  // Up to `limit` (20 when 0 or less) of the newest events, of one session or
  // (empty id) of all, oldest first.
  std::vector<Event> Recent(std::string_view session_id, int limit) const;
  // Closes the session's file now (its turn has ended); its next event
  // opens it again. A program that runs many sessions holds no file of a
  // quiet one.
  void Release(std::string_view session_id);
  // Closes every file; later calls do nothing. Events keep reaching the ring.
  void Close();

  // Files open at the moment (for tests and diagnostics).
  size_t OpenFiles() const;

 private:
  struct Handle {
    int fd = -1;        // -1 while closed for idleness
    size_t bytes = 0;   // written through this handle since opened or rewritten
    size_t events = 0;  // events likewise
    base::SteadyTime last_used{};
    bool dead = false;  // a rewrite failed: nothing more goes to this file
  };

  // An event as the ring holds it: its trace line, already encoded (a
  // fraction of the memory of the parsed data), and what is looked up.
  struct Held {
    std::string session_id;
    base::WallTime ts;
    std::string type;
    std::string line;  // ToJsonLine, without the line feed
  };

  void AppendToFile(const Held& held, base::SteadyTime now);
  bool OpenHandle(const std::string& session_id, Handle& handle);
  void RewriteTail(const std::string& session_id, Handle& handle);
  void CloseIdle(base::SteadyTime now);
  std::filesystem::path FileOf(std::string_view session_id) const;
  size_t CountOpenLocked() const;

  const WriterOptions options_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::deque<Held> ring_;
  std::map<std::string, Handle, std::less<>> files_;
  base::SteadyTime last_sweep_{};
  bool closed_ = false;
};

}  // namespace quorel::trace
