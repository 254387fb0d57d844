/*
 * Searches a workspace by file content and by file name. GrepTool decodes its arguments, confines
 * the root and tries rg, then grep, then GrepFallback, returning the first answer it can use. The
 * two programs receive protected files as exclusion globs, while the fallback tests each resolved
 * file through ProtectedPlaces::Denied. GlobTool has no outside program: like the fallback, it
 * gives WalkTree a visitor that matches root-relative paths with MatchGlobPath. One deadline
 * covers a whole call, so a later stage gets only the time the earlier ones left.
 */
#include "internal/tools/files/search_tools.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/files/line_reader.h"
#include "internal/tools/files/tree_walk.h"
#include "internal/tools/tool_text.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// Compared by exact name, case included, and used only by the walks here; rg and grep are not told
// to skip these folders.
constexpr std::array<std::string_view, 8> kWalkSkipDirs = {
    "bin", "obj", ".git", "dist", ".next", "build", "vendor", "node_modules"};
constexpr std::string_view kStateFolder = ".quorel";

// The walk also passes its root folder here, so a search started in "build" ends at once with no
// hits. The state folder is hidden from grep only; glob still lists the names inside it.
bool SkippedByWalk(std::string_view name, bool grep) {
  if (grep && name == kStateFolder) return true;
  return std::find(kWalkSkipDirs.begin(), kWalkSkipDirs.end(), name) != kWalkSkipDirs.end();
}

// ---- Protected files kept away from the search programs ----

// Base-name globs of files no search may read, wherever they lie.
constexpr std::array<std::string_view, 8> kProtectedEverywhere = {
    "quorel.db",      "quorel.db[-.]*",      "quorel-test.db", "quorel-test.db[-.]*",
    "quorel-mock.db", "quorel-mock.db[-.]*", "bench-*.db*",    "quorel-diag.json"};
// ... and those of the state folder, for a search started inside it.
constexpr std::array<std::string_view, 8> kProtectedInState = {
    "config.json", "smtp.json", "hooks.json", "mcp.json",
    "cron.json",   "*.db",      "*.db-wal",   "*.db-shm"};
// ... and git's control files, for a search started inside a .git folder.
constexpr std::array<std::string_view, 2> kProtectedInGit = {"config", "config.worktree"};

// The glob with every ASCII letter as a class of both cases, for grep's
// case-sensitive --exclude.
std::string AnyCase(std::string_view glob) {
  // "*.db" becomes "*.[dD][bB]". Characters without case are copied, so a class such as "[-.]"
  // survives; a class holding letters would end up with nested brackets, so the glob tables must
  // not contain one.
  std::string out;
  for (char c : glob) {
    // The cast matters: a negative char passed to tolower or toupper is undefined behaviour.
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (lower != upper) {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Where the workspace's protected files lie: the workspace and its state
// folder as resolved (the state folder may be a link to another folder).
struct ProtectedPlaces {
  std::string workspace;
  std::string state;  // the resolved state folder; empty when it is ws/.quorel itself

  // `workspace` resolved; empty denies everything.
  static ProtectedPlaces For(std::string workspace) {
    ProtectedPlaces places;
    if (workspace.empty()) return places;
    places.workspace = std::move(workspace);
    fs::path state = fs::path(places.workspace) / kStateFolder;
    base::Result<fs::path> resolved = ResolvePath(state);
    // `state` stays empty when the folder cannot be resolved, is no link, or leads out of the
    // workspace. With ws/.quorel linked to ws/data it becomes ws/data.
    if (resolved && *resolved != state && Within(places.workspace, resolved->string())) {
      places.state = resolved->string();
    }
    return places;
  }

  // Compares whole path segments: "/ws/a" lies within "/ws", but "/ws2" does not, because the
  // character after the prefix must be a slash. The size test keeps that index in range.
  static bool Within(const std::string& dir, const std::string& path) {
    return path == dir ||
           (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
  }

  // Whether the file at the resolved `path` may not be read by a search.
  bool Denied(const std::string& path) const {
    if (workspace.empty()) return true;
    // A file in a linked state folder is judged under its logical name: with ws/.quorel linked to
    // ws/data, ws/data/smtp.json is checked as ".quorel/smtp.json". Without the rewrite the rules
    // for the state folder would not see it. A non-empty answer from DenySensitivePath means
    // refusal.
    if (!state.empty() && Within(state, path)) {
      return !DenySensitivePath(".quorel/" + fs::path(path).lexically_relative(state).string())
                  .empty();
    }
    return !DenySensitivePath(fs::path(path).lexically_relative(workspace).string()).empty();
  }
};

struct Exclusions {
  std::vector<std::string> files;    // base-name globs
  std::vector<std::string> folders;  // folder names
};

// Builds the names the programs must leave out. Folder names cover a root above the protected
// folders; a root already inside one needs the file globs as well, so the path from the workspace
// to the root decides which tables are added.
Exclusions ExclusionsFor(const ProtectedPlaces& places, const fs::path& root) {
  Exclusions ex;
  for (std::string_view glob : kProtectedEverywhere) ex.files.emplace_back(glob);
  ex.folders = {std::string(kStateFolder), ".git"};
  bool in_state = false;
  bool in_git = false;
  // A linked state folder is reachable under its real name too, so that name is excluded along
  // with ".quorel".
  if (!places.state.empty()) {
    ex.folders.push_back(fs::path(places.state).filename().string());
    in_state = ProtectedPlaces::Within(places.state, root.string());
  }
  // Looks at each segment between workspace and root, lowered so that ".GIT" counts as well. For
  // ws/.git/info the segments are ".git" and "info", and the first one sets in_git.
  for (const fs::path& part : root.lexically_relative(places.workspace)) {
    std::string lowered = base::ToLowerAscii(part.string());
    in_state = in_state || lowered == kStateFolder;
    in_git = in_git || lowered == ".git";
  }
  if (in_state) {
    for (std::string_view glob : kProtectedInState) ex.files.emplace_back(glob);
  }
  if (in_git) {
    for (std::string_view glob : kProtectedInGit) ex.files.emplace_back(glob);
    ex.folders.emplace_back("hooks");
  }
  return ex;
}

// ---- Running the search programs ----

struct ProgramRun {
  // Holds an error when the program could not be run at all. Otherwise the exit code follows the
  // convention of grep and rg: 0 for hits, 1 for no match, higher for trouble. A program ended in
  // another way counts as neither success nor "no match".
  base::Result<base::ProcessResult> result;
  bool Succeeded() const {
    return result && result->end == base::ProcessEnd::kExited && result->exit_code == 0;
  }
  bool NoMatch() const {
    return result && result->end == base::ProcessEnd::kExited && result->exit_code == 1;
  }
  std::string Failure() const {
    if (!result) return result.error().What();
    if (result->signal != 0) return fmt::format("signal: {}", result->signal);
    return fmt::format("exit status {}", result->exit_code);
  }
};

ProgramRun RunSearchProgram(const base::Context& ctx, std::vector<std::string> argv,
                            const SearchSettings& settings) {
  base::ProcessOptions options;
  options.argv = std::move(argv);
  options.env = settings.env;
  options.stdout_cap = kMaxToolOutput;
  options.stderr_cap = kMaxToolOutput;
  return ProgramRun{base::RunProcess(ctx, options)};
}

// Exit code 0 with nothing but white space in the output is still reported as no matches, so no
// empty block is returned.
std::string HitsOrNothing(std::string_view output) {
  std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.empty()) return "No matches found";
  return FencedBlock(trimmed);
}

// ---- Own walk helpers ----

// The path a walk may open for `entry`: its own, or for a symbolic link the
// confined target; nullopt when the entry must be passed over.
std::optional<std::string> OpenablePath(const WalkEntry& entry, const std::string& workspace) {
  // An entry that is no link needs no check, since WalkTree does not descend through links. For a
  // link, callers must open the returned path and not entry.path, so that what was checked is what
  // gets read.
  if (!entry.is_symlink) return entry.path;
  base::Result<fs::path> confined = ConfinePath(workspace, entry.path);
  if (!confined) return std::nullopt;
  return confined->string();
}

// ---- Glob matching (shell rules within one segment) ----

struct EscResult {
  char32_t rune = 0;
  std::string_view rest;
  bool ok = false;
};

// Reads one member of a bracket class, escaped or plain. It fails when nothing follows the member,
// because a class still needs its "]"; after a success the caller may therefore read rest[0]
// without a size check.
EscResult GetEsc(std::string_view chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return {};
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return {};
  }
  base::DecodedRune r = base::DecodeRune(chunk);
  // The size tells a broken byte from a properly encoded U+FFFD, which takes three bytes.
  if (r.rune == base::kRuneError && r.size == 1) return {};
  chunk.remove_prefix(r.size);
  if (chunk.empty()) return {};
  return {r.rune, chunk, true};
}

struct ChunkMatch {
  std::string_view rest;
  bool ok = false;
  bool bad = false;  // malformed pattern
};

// Matches a star-free chunk against the start of `s` and returns what is left of `s`. After a
// mismatch it goes on parsing the chunk without touching `s`, so that `bad` is reported for a
// malformed pattern whatever the name is.
ChunkMatch MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Guards the s[0] reads below: once `s` has run out, `failed` is set and no case looks at it
    // again.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          base::DecodedRune d = base::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        while (true) {
          // "]" closes the class only after at least one member, so "[]" falls through to GetEsc
          // and is malformed.
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          EscResult lo = GetEsc(chunk);
          if (!lo.ok) return {{}, false, true};
          chunk = lo.rest;
          // A single member is a range of one. For "[a-c]" lo is 'a' and hi becomes 'c', so 'b'
          // matches.
          char32_t hi = lo.rune;
          if (chunk[0] == '-') {
            EscResult h = GetEsc(chunk.substr(1));
            if (!h.ok) return {{}, false, true};
            chunk = h.rest;
            hi = h.rune;
          }
          if (lo.rune <= r && r <= hi) match = true;
          ++ranges;
        }
        // Fails in both wrong cases: a plain class without a hit, and a negated class with one.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          // Takes a whole character, not a byte, so "?" matches the two-byte "ж".
          s.remove_prefix(base::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        // Drops the backslash and compares the next byte literally; "\*x" thus matches the name
        // "*x". A backslash at the end of the chunk is malformed.
        chunk.remove_prefix(1);
        if (chunk.empty()) return {{}, false, true};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {};
  return {s, true, false};
}

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Cuts off leading stars and the star-free text after them. "*.go" gives star, ".go" and an empty
// rest; "a*b" gives "a" and leaves "*b". A run of stars counts as one, and a star that is escaped
// or inside brackets does not end the chunk.
Chunk ScanChunk(std::string_view pattern) {
  Chunk out;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    out.star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  out.chunk = pattern.substr(0, i);
  out.rest = pattern.substr(i);
  return out;
}

// Yields at least one part: the empty string gives one empty segment, which is why "**" can match
// an empty path.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

bool MatchParts(const std::vector<std::string_view>& pattern,
                const std::vector<std::string_view>& path, size_t pi, size_t si,
                std::vector<signed char>& memo) {
  // One cell for each pair of pattern and path position: -1 unknown, 0 no, 1 yes. Without it,
  // several "**" would try the same pairs again and again. The reference stays valid through the
  // recursion because the vector is never resized.
  signed char& seen = memo[pi * (path.size() + 1) + si];
  if (seen >= 0) return seen == 1;
  bool result;
  if (pi == pattern.size()) {
    result = si == path.size();
  } else if (pattern[pi] == "**") {
    result = MatchParts(pattern, path, pi + 1, si, memo) ||
             (si < path.size() && MatchParts(pattern, path, pi, si + 1, memo));
  } else {
    result = si < path.size() && MatchGlobSegment(pattern[pi], path[si]) &&
             MatchParts(pattern, path, pi + 1, si + 1, memo);
  }
  seen = result ? 1 : 0;
  return result;
}

}  // namespace

// Takes the pattern chunk by chunk, each consuming part of `name`. For "*.go" on "main.go" the
// chunk ".go" fails at the start, then the star grows byte by byte until ".go" matches at offset 4
// with nothing left.
bool MatchGlobSegment(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    ChunkMatch m = MatchChunk(c.chunk, name);
    // The last chunk must use up the whole name; an earlier one may leave a rest for the chunks
    // after it.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad) return false;
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkMatch t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t.ok) {
          // For "*a" on "aba" the match at offset 0 leaves "ba" and is rejected, so the star grows
          // until the final "a" fits. An earlier chunk can keep its first fit, since the next star
          // absorbs whatever lies between.
          if (pattern.empty() && !t.rest.empty()) continue;
          name = t.rest;
          advanced = true;
          break;
        }
        if (t.bad) return false;
      }
    }
    if (advanced) continue;
    return false;
  }
  return name.empty();
}

bool MatchGlobPath(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> pattern_parts = SplitSlash(pattern);
  std::vector<std::string_view> path_parts = SplitSlash(path);
  // A malformed segment anywhere matches nothing (checked against an empty name).
  for (std::string_view part : pattern_parts) {
    std::string_view rest = part;
    while (!rest.empty()) {
      Chunk c = ScanChunk(rest);
      rest = c.rest;
      // An empty name fails at once but the parse still runs to the end, so `bad` here depends on
      // the syntax alone.
      if (MatchChunk(c.chunk, "").bad) return false;
    }
  }
  // Both sizes are one larger than the part counts, because "all consumed" is a position too.
  std::vector<signed char> memo((pattern_parts.size() + 1) * (path_parts.size() + 1), -1);
  return MatchParts(pattern_parts, path_parts, 0, 0, memo);
}

GrepFallbackResult GrepFallback(const base::Context& ctx, std::string_view pattern,
                                const std::string& path, std::string_view glob,
                                const std::string& workspace) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  // Leaves `produced` false, which tells GrepTool to report on the second program instead.
  if (!re.ok()) return {};

  const ProtectedPlaces places = ProtectedPlaces::For(workspace);
  std::string collected;
  auto visit = [&](const WalkEntry& entry) {
    if (entry.is_dir)
      return SkippedByWalk(entry.name, true) ? WalkAction::kSkipDir : WalkAction::kContinue;
    if (!glob.empty() && !MatchGlobPath(glob, entry.rel)) return WalkAction::kContinue;
    std::optional<std::string> target = OpenablePath(entry, workspace);
    // The check uses the resolved target, so a harmless link name does not expose a protected file
    // behind it.
    if (!target || places.Denied(*target)) return WalkAction::kContinue;
    base::Result<FileHandle> file = OpenForReading(*target);
    if (!file) return WalkAction::kContinue;
    LineReader reader(file->fd(), kGrepMaxLine);
    for (long long number = 1;; ++number) {
      // Looks at the deadline once every 1024 lines, so one huge file cannot hold up the call.
      if ((number & 1023) == 0 && ctx.Done()) return WalkAction::kStop;
      base::Result<std::optional<std::string_view>> line = reader.Next();
      // The end of the file and a read error both end this file only; hits collected so far are
      // kept.
      if (!line || !line->has_value()) break;
      std::string_view text = **line;
      if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re)) continue;
      // Together with the cut below this keeps `collected` at or under kMaxToolOutput, so the
      // subtraction cannot wrap around. The last hit may be shortened.
      if (collected.size() >= kMaxToolOutput) return WalkAction::kStop;
      std::string hit = fmt::format("{}:{}: {}\n", entry.rel, number, text);
      collected.append(hit, 0, std::min(hit.size(), kMaxToolOutput - collected.size()));
    }
    return WalkAction::kContinue;
  };
  WalkTree(ctx, path, visit,
           [](const WalkEntry&, const base::Error&) { return WalkAction::kSkipDir; });

  // A timeout discards partial hits. It still counts as produced, so GrepTool passes the text on.
  if (ctx.Done()) return {"Search timed out", true};
  if (collected.empty()) return {"No matches found", true};
  return {FencedBlock(base::TrimSpace(collected)), true};
}

base::Result<std::string> GrepTool(const base::Context& ctx, std::string_view args,
                                   const SearchSettings& settings) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string pattern;
  std::string path_arg;
  std::string glob;
  QUOREL_RETURN_IF_ERROR(decoder.Get("pattern", pattern));
  QUOREL_RETURN_IF_ERROR(decoder.Get("path", path_arg));
  QUOREL_RETURN_IF_ERROR(decoder.Get("glob", glob));
  QUOREL_ASSIGN_OR_RETURN(fs::path root, RequireWorkspace(ctx, path_arg));
  const std::string root_text = root.string();

  auto [limited, cancel] = base::WithTimeout(ctx, settings.timeout);
  base::ScopedCancel cancel_at_exit(cancel);
  const ProtectedPlaces places =
      ProtectedPlaces::For(RequireWorkspace(ctx, "").value_or(fs::path()).string());
  Exclusions ex = ExclusionsFor(places, root);

  std::vector<std::string> rg = {"rg", "-n", "--no-heading"};
  if (!glob.empty()) rg.insert(rg.end(), {"-g", glob});
  // Exclusions come after the caller's glob so that they win.
  for (const std::string& folder : ex.folders) rg.insert(rg.end(), {"--iglob", "!" + folder});
  for (const std::string& file : ex.files) rg.insert(rg.end(), {"--iglob", "!" + file});
  // "--" ends the options, so a pattern such as "-v" is searched for and not obeyed.
  rg.insert(rg.end(), {"--", pattern, root_text});
  ProgramRun first = RunSearchProgram(limited, std::move(rg), settings);
  // Only exit code 0 ends the chain here; "no match" from rg also goes on to grep.
  if (first.Succeeded()) return HitsOrNothing(first.result->out);

  std::vector<std::string> grep = {"grep", "-rn"};
  for (const std::string& folder : ex.folders) grep.push_back("--exclude-dir=" + AnyCase(folder));
  for (const std::string& file : ex.files) grep.push_back("--exclude=" + AnyCase(file));
  grep.insert(grep.end(), {"--", pattern, root_text});
  ProgramRun second = RunSearchProgram(limited, std::move(grep), settings);
  if (second.Succeeded()) return HitsOrNothing(second.result->out);
  // Tells a run cut short by the deadline from a real failure before the own walk is started.
  if (limited.Done()) return std::string("Search timed out");

  GrepFallbackResult own = GrepFallback(limited, pattern, root_text, glob, places.workspace);
  if (own.produced) return own.text;
  // Reached only when RE2 rejects the pattern. grep may still have understood it, as with the
  // back-reference "\(a\)\1", and then its "no match" is a valid answer.
  if (second.NoMatch()) return HitsOrNothing(second.result->out);
  // A program that never started has no error output; Failure() alone then explains what happened.
  std::string err = second.result ? second.result->err : std::string();
  return fmt::format("Search error: {}\n{}", second.Failure(), err);
}

base::Result<std::string> GlobTool(const base::Context& ctx, std::string_view args,
                                   const SearchSettings& settings) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string pattern;
  std::string path_arg;
  QUOREL_RETURN_IF_ERROR(decoder.Get("pattern", pattern));
  QUOREL_RETURN_IF_ERROR(decoder.Get("path", path_arg));
  QUOREL_ASSIGN_OR_RETURN(fs::path root, RequireWorkspace(ctx, path_arg));
  if (pattern.empty()) return std::string("pattern is required");

  auto [limited, cancel] = base::WithTimeout(ctx, settings.timeout);
  base::ScopedCancel cancel_at_exit(cancel);
  // Accepts paths written with backslashes, at the price that "\" cannot escape a wildcard in this
  // tool.
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  const std::string root_text = root.string();
  const std::string workspace = RequireWorkspace(ctx, "").value_or(fs::path()).string();

  std::vector<std::string> found;
  auto visit = [&](const WalkEntry& entry) {
    if (entry.is_dir)
      return SkippedByWalk(entry.name, false) ? WalkAction::kSkipDir : WalkAction::kContinue;
    if (!MatchGlobPath(pattern, entry.rel)) return WalkAction::kContinue;
    // A link whose target is refused is left out; an accepted one is listed under its own path,
    // not its target's.
    if (entry.is_symlink && !OpenablePath(entry, workspace)) return WalkAction::kContinue;
    // `rel` is "." only for the root itself, which gets this far when the search starts at
    // something other than a folder.
    found.push_back(entry.rel == "." ? entry.path : root_text + "/" + entry.rel);
    return WalkAction::kContinue;
  };
  WalkTree(limited, root_text, visit,
           [](const WalkEntry&, const base::Error&) { return WalkAction::kSkipDir; });

  if (limited.Done()) return std::string("Search timed out");
  if (found.empty()) return std::string("No files found");
  // Walk order is not path order: the walk gives "a/x" before "a-b", while '-' sorts before '/'.
  // Sorting comes before the cut so that the paths shown are the first ones in sorted order.
  std::sort(found.begin(), found.end());
  std::string body;
  size_t shown = std::min(found.size(), kGlobMaxPaths);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) body += '\n';
    body += found[i];
  }
  if (found.size() > kGlobMaxPaths) {
    body += fmt::format("\n... and {} more", found.size() - kGlobMaxPaths);
  }
  return FencedBlock(body);
}

}  // namespace quorel::tools
