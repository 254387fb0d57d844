/*
 * Replaces passages of a workspace file with new text, all or nothing. EditTool decodes the hunks,
 * confines and locks the path, reads the file, and applies the hunks in order to a copy with plain
 * line feeds, each to the result of the one before. A passage that is not found literally is
 * looked for line by line with differences in white space ignored. The finished text gets its line
 * endings back and is validated, and only then is the file written, so a failure at any earlier
 * step leaves it as it was.
 */
#include "internal/tools/files/edit_tool.h"

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tools/files/atomic_write.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/files/go_syntax.h"
#include "internal/tools/files/line_diff.h"
#include "internal/tools/files/line_endings.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// Largest file the edit tools load.
constexpr size_t kEditMaxFile = 256 * 1024 * 1024;

// Extensions whose edits get the bracket-balance check.
constexpr std::array<std::string_view, 41> kCodeLikeExt = {
    ".js",   ".mjs", ".cjs", ".jsx",  ".ts",    ".tsx",  ".mts", ".cts",   ".css", ".scss", ".less",
    ".html", ".htm", ".xml", ".svg",  ".py",    ".rb",   ".rs",  ".java",  ".c",   ".h",    ".cc",
    ".cpp",  ".hpp", ".cs",  ".php",  ".swift", ".kt",   ".kts", ".scala", ".sh",  ".bash", ".ps1",
    ".psm1", ".lua", ".pl",  ".dart", ".sql",   ".yaml", ".yml", ".toml"};

// Keeps a final newline in a pattern from being split off as an additional empty line that would
// then have to match.
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Counts without overlap: "aa" occurs twice in "aaaa". The pattern must not be empty, since the
// search would then find the same place forever; EditTool refuses empty patterns before calling
// this.
size_t CountOccurrences(std::string_view text, std::string_view pattern) {
  size_t count = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size())) {
    ++count;
  }
  return count;
}

// The end of the whole lines touched by a span [pos, pos + len) of `text`.
size_t SpanLineEnd(std::string_view text, size_t pos, size_t len) {
  if (len == 0) return pos;
  // A span that includes its line's newline ends right before it. Searching on from there would
  // pull in the next line, which was not touched: in "ab\ncd" a span of 3 from 0 ends at 2, not 5.
  if (text[pos + len - 1] == '\n') return pos + len - 1;
  size_t next = text.find('\n', pos + len);
  return next == std::string_view::npos ? text.size() : next;
}

std::string QuoteChar(char c) { return fmt::format("'{}'", c); }

// Lower-cased and with its dot, so "A/B.JSON" gives ".json". A dot before the last separator
// belongs to a folder, and "a.d/file" has no extension.
std::string Extension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return base::ToLowerAscii(path.substr(dot));
}

// One replacement with both texts as received. Either may be empty here; EditTool judges that
// later, when it can name the hunk's number.
struct Hunk {
  std::string old_text;
  std::string new_text;
};

// Accepts a single old/new pair or a replacements array. A non-empty array wins, and a pair given
// beside it is ignored.
base::Result<std::vector<Hunk>> DecodeHunks(const base::ArgsDecoder& decoder) {
  std::string old_text;
  std::string new_text;
  std::vector<nlohmann::json> replacements;
  QUOREL_RETURN_IF_ERROR(decoder.Get("old", old_text));
  QUOREL_RETURN_IF_ERROR(decoder.Get("new", new_text));
  QUOREL_RETURN_IF_ERROR(decoder.Get("replacements", replacements));
  std::vector<Hunk> hunks;
  if (!replacements.empty()) {
    for (size_t i = 0; i < replacements.size(); ++i) {
      Hunk hunk;
      // A null element still becomes an empty hunk. This keeps the numbering in step with the
      // array, and EditTool then refuses the hunk by its number for its empty pattern.
      if (!replacements[i].is_null()) {
        if (!replacements[i].is_object()) {
          return base::Fail(base::kInvalidArgument,
                            "invalid args: field \"replacements[{}]\": cannot use {} as an object",
                            i, base::ToJson(replacements[i]));
        }
        // Goes back through text so that the fields of an element are read by the same decoder as
        // the top-level arguments.
        QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder item,
                                base::ArgsDecoder::Parse(base::ToJson(replacements[i])));
        QUOREL_RETURN_IF_ERROR(item.Get("old", hunk.old_text));
        QUOREL_RETURN_IF_ERROR(item.Get("new", hunk.new_text));
      }
      hunks.push_back(std::move(hunk));
    }
    return hunks;
  }
  // Neither form given: no hunk, which the caller reports once it has read the file.
  if (old_text.empty() && new_text.empty()) return hunks;
  // A pair with only "new" set gets this far too, so that the caller can complain about the empty
  // pattern instead of about missing arguments.
  hunks.push_back({std::move(old_text), std::move(new_text)});
  return hunks;
}

}  // namespace

// Reduces each run of white space to one space and drops it at both ends: "  a \t b " becomes "a
// b". Indentation therefore does not count in a comparison, but a space between two characters
// does: "a+b" and "a + b" stay different.
std::string NormalizeSpaces(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool gap = false;
  while (!line.empty()) {
    base::DecodedRune rune = base::DecodeRune(line);
    if (base::IsSpaceRune(rune.rune)) {
      gap = true;
    } else {
      // A gap is written only once another visible character follows, which is what drops trailing
      // space; the check for empty output drops leading space.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(line.substr(0, rune.size));
    }
    line.remove_prefix(rune.size);
  }
  return out;
}

bool SoftLineEqual(std::string_view a, std::string_view b) {
  return NormalizeSpaces(a) == NormalizeSpaces(b);
}

// Looks for the one window of lines that equals old_lines after normalisation, with at most
// max_fuzz differing lines. No window is an ordinary result with found unset; several windows are
// an error, because choosing one could change the wrong place. The returned end is exclusive.
base::Result<FuzzyLocation> FuzzyFindLoc(const std::vector<std::string_view>& lines,
                                         const std::vector<std::string_view>& old_lines,
                                         int max_fuzz) {
  const size_t n = old_lines.size();
  if (max_fuzz < 0) max_fuzz = 0;
  if (n == 0 || lines.size() < n) return FuzzyLocation{};

  std::vector<std::string> want(n);
  for (size_t k = 0; k < n; ++k) want[k] = NormalizeSpaces(old_lines[k]);
  // Each content line is normalised once, when a window first needs it.
  std::vector<std::string> have(lines.size());
  std::vector<bool> have_ready(lines.size(), false);
  auto line_at = [&](size_t i) -> const std::string& {
    if (!have_ready[i]) {
      have[i] = NormalizeSpaces(lines[i]);
      have_ready[i] = true;
    }
    return have[i];
  };

  size_t matches = 0;
  size_t first = 0;
  for (size_t i = 0; i + n <= lines.size(); ++i) {
    // The first and last lines must match whatever the tolerance, which pins the edges of the
    // replaced range and rejects most windows after one comparison. Differences are thus possible
    // only between them, and a pattern of one or two lines has no tolerance at all.
    if (line_at(i) != want[0] || line_at(i + n - 1) != want[n - 1]) continue;
    int misses = 0;
    for (size_t k = 0; k < n && misses <= max_fuzz; ++k) {
      if (line_at(i + k) != want[k]) ++misses;
    }
    if (misses > max_fuzz) continue;
    if (matches == 0) first = i;
    // Counting goes on after the first hit, both to detect ambiguity and to state the number of
    // positions in the error.
    ++matches;
  }
  if (matches > 1) {
    return base::Fail(
        "fuzzy pattern matches {} positions in file — сделай паттерн уникальнее (добавь контекст)",
        matches);
  }
  if (matches == 0) return FuzzyLocation{};
  return FuzzyLocation{first, first + n, true};
}

base::Result<ReplacedSpan> FuzzyReplaceSpan(std::string_view content, std::string_view old_text,
                                            std::string_view new_text) {
  old_text = TrimTrailingNewlines(old_text);
  if (old_text.empty()) return base::Fail("empty old pattern");
  std::vector<std::string_view> lines = SplitAll(content);
  std::vector<std::string_view> old_lines = SplitAll(old_text);
  std::vector<std::string_view> new_lines = SplitAll(TrimTrailingNewlines(new_text));
  // Allows one differing line for every five in the pattern, and at least one: 4 lines allow 1, 12
  // lines allow 2.
  int max_fuzz = std::max(static_cast<int>(old_lines.size() / 5), 1);

  QUOREL_ASSIGN_OR_RETURN(FuzzyLocation loc, FuzzyFindLoc(lines, old_lines, max_fuzz));
  if (!loc.found) {
    return base::Fail("pattern not found in file (exact или fuzzy) — проверь текст паттерна");
  }

  ReplacedSpan out;
  // Turns line numbers back into byte positions, with one byte added for the newline after each
  // line; the text must therefore use plain line feeds. For "a\nb\nc" and a match on "b", the
  // offset is 2 and the length is 1 plus the closing newline, so the rest starts at 4 with "c".
  for (size_t i = 0; i < loc.start; ++i) out.offset += lines[i].size() + 1;
  for (size_t i = loc.start; i < loc.end; ++i) out.length += lines[i].size();
  out.length += loc.end - loc.start - 1;
  if (loc.end < lines.size()) out.length += 1;

  out.content.reserve(content.size() + new_text.size());
  out.content.append(content.substr(0, out.offset));
  for (size_t i = 0; i < new_lines.size(); ++i) {
    if (i > 0) out.content += '\n';
    out.content.append(new_lines[i]);
  }
  // The span took in the newline after its last line, so that newline is put back before the rest.
  // A match reaching the last line had none to restore.
  if (loc.end < lines.size()) {
    out.content += '\n';
    out.content.append(content.substr(out.offset + out.length));
  }
  return out;
}

// Compares just the lines around one replacement. The two texts are identical before pos, so a
// line start found in one is valid for the other. The result refers to both texts, which must
// outlive it.
HunkDiff LocalHunkDiff(std::string_view before, size_t pos, size_t old_len, std::string_view after,
                       size_t new_len, int index, int total) {
  size_t line_start = 0;
  if (pos > 0) {
    // Starts the search at the byte before pos, because a newline at pos itself ends the current
    // line. For "x\nfoo bar" and pos 6 this finds the newline at 1, so the line starts at 2. At
    // pos 0 the subtraction would wrap, hence the guard.
    size_t nl = before.rfind('\n', pos - 1);
    if (nl != std::string_view::npos) line_start = nl + 1;
  }
  size_t old_end = SpanLineEnd(before, pos, old_len);
  size_t new_end = SpanLineEnd(after, pos, new_len);
  HunkDiff diff;
  diff.index = index;
  diff.total = total;
  diff.change = MinimalLineDiff(before.substr(line_start, old_end - line_start),
                                after.substr(line_start, new_end - line_start));
  return diff;
}

std::string HunksDiffText(const std::vector<HunkDiff>& blocks) {
  // The full count is taken before anything is cut, since the closing line has to say how many
  // lines were left out, including those of blocks never reached.
  long long total = 0;
  for (const HunkDiff& block : blocks) {
    total += static_cast<long long>(block.change.removed.size() + block.change.added.size());
  }
  std::string out = "```diff\n";
  int budget = kDiffMaxLines;
  long long shown = 0;
  bool written_before = false;
  for (const HunkDiff& block : blocks) {
    if (block.change.removed.empty() && block.change.added.empty()) continue;
    int header = 0;
    if (written_before) {
      out += fmt::format("@@ замена {}/{} @@\n", block.index, block.total);
      header = 1;
    }
    // All blocks share one line budget, and a separator line is charged to it. With 30 lines left,
    // a later block may write 29; if it writes 5, 24 remain.
    DiffBlockStats stats = AppendDiffBlock(out, block.change, budget - header);
    shown += stats.written;
    if (stats.written > 0) written_before = true;
    if (stats.truncated) break;
    budget -= stats.written + header;
  }
  if (total - shown > 0) out += DiffTruncatedLine(total - shown);
  out += "```\n";
  return out;
}

// Checks the nesting of round, square and curly brackets and describes the first mismatch.
// Brackets inside strings and comments count as well, so a valid source file can fail;
// ValidateEditedContent therefore turns the outcome into a warning only. Positions are byte
// offsets from 0.
BlockBalanceResult BlockBalance(std::string_view s) {
  // Brackets are ASCII, and no byte of a multi-byte UTF-8 character is, so a
  // byte walk sees exactly the characters a decoding walk would.
  std::vector<char> stack;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '(':
      case '[':
      case '{':
        stack.push_back(c);
        break;
      case ')':
      case ']':
      case '}': {
        if (stack.empty()) {
          return {false, fmt::format("лишняя закрывающая {} на позиции {}", QuoteChar(c), i)};
        }
        char want = c == ')' ? '(' : c == ']' ? '[' : '{';
        if (stack.back() != want) {
          return {false, fmt::format("несогласованная {} (перед ней открыта {})", QuoteChar(c),
                                     QuoteChar(stack.back()))};
        }
        stack.pop_back();
        break;
      }
      default:
        break;
    }
  }
  if (!stack.empty()) {
    // Names the innermost open bracket: "{(" reports two open blocks, the last one '('.
    return {false, fmt::format("не закрыто блоков: {} (последний открыт {})", stack.size(),
                               QuoteChar(stack.back()))};
  }
  return {true, ""};
}

std::vector<EditProblem> ValidateEditedContent(const base::Context& ctx, std::string_view path,
                                               std::string_view old_content,
                                               std::string_view new_content) {
  std::vector<EditProblem> problems;
  // A file of nothing but white space counts as empty. The function returns at once, as the
  // remaining checks would only add further complaints about the same cause.
  if (!base::TrimSpace(old_content).empty() && base::TrimSpace(new_content).empty()) {
    problems.push_back(
        {fmt::format("результат правки пуст: файл был непустым ({} байт), стал пустым",
                     old_content.size()),
         true});
    return problems;
  }
  std::string ext = Extension(path);
  // Only the result is tested, so an edit that leaves an already invalid file invalid is refused
  // too. Comments in JSON count as invalid.
  if (ext == ".json" && !nlohmann::json::accept(new_content)) {
    problems.push_back({"получился невалидный JSON (проверка nlohmann::json::accept)", true});
  }
  if (ext == ".go") {
    if (std::optional<std::string> error = GoSyntaxError(ctx, path, new_content)) {
      problems.push_back({"получился синтаксически неверный Go — " + *error, true});
    }
  }
  if (std::find(kCodeLikeExt.begin(), kCodeLikeExt.end(), ext) != kCodeLikeExt.end()) {
    BlockBalanceResult after = BlockBalance(new_content);
    // Reported only when the old text was balanced. Otherwise a file whose strings or comments
    // upset the count would raise the warning at every edit.
    if (!after.ok && BlockBalance(old_content).ok) {
      problems.push_back({"нарушен баланс блоков после правки (" + after.detail +
                              ") — возможно, потеряна открывающая или закрывающая скобка",
                          false});
    }
  }
  if (new_content == old_content) {
    problems.push_back(
        {"правка не изменила содержимое файла (new совпал с old) — возможно, хунк выбран неверно",
         false});
  }
  return problems;
}

base::Result<std::string> EditTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string path_arg;
  QUOREL_RETURN_IF_ERROR(decoder.Get("path", path_arg));
  QUOREL_ASSIGN_OR_RETURN(std::vector<Hunk> hunks, DecodeHunks(decoder));
  QUOREL_ASSIGN_OR_RETURN(ConfinedPath confined, RequireConfined(ctx, path_arg));
  const fs::path& path = confined.path;
  const std::string path_text = path.string();

  // Held until the function returns, so that reading, editing and writing form one step for others
  // taking the same lock. The resolved path is the key, so a link and its target share one lock.
  QUOREL_ASSIGN_OR_RETURN(PathLock lock, PathLock::Acquire(ctx, path_text));
  base::Result<std::string> read = ReadConfinedFile(confined, kEditMaxFile);
  if (!read) {
    // A refusal is passed on as it is, keeping its own text; other errors get the path put in
    // front.
    if (FindPathDenied(read.error()) != nullptr) return read.error();
    return base::Error::WithCause(fmt::format("read {}: {}", path_text, read.error().What()),
                                  read.error());
  }
  const std::string& content = *read;
  if (hunks.empty()) return base::Fail("edit requires old/new or a non-empty replacements array");
  const int n = static_cast<int>(hunks.size());

  // Must be counted on the text as read, because the conversion below removes the difference.
  LineEndings endings = CountLineEndings(content);
  // Every version of the text stays in place (a deque never moves its
  // elements), so the diff blocks can point into them.
  std::deque<std::string> versions;
  versions.push_back(ToLineFeeds(content));
  std::vector<HunkDiff> blocks;
  for (int i = 1; i <= n; ++i) {
    const std::string& current = versions.back();
    // The hunk is converted like the file, so a pattern sent with CRLF still matches literally.
    std::string old_text = ToLineFeeds(hunks[i - 1].old_text);
    std::string new_text = ToLineFeeds(hunks[i - 1].new_text);
    // Has to come before the count, which does not end for an empty pattern.
    if (old_text.empty()) return base::Fail("edit hunk {}/{}: empty old pattern", i, n);
    size_t count = CountOccurrences(current, old_text);
    // Ambiguity is judged on the text as earlier hunks left it. Several literal matches are
    // refused outright, without trying the tolerant search, which runs only when there is none.
    if (count > 1) {
      return base::Fail("edit hunk {}/{}: pattern found {} times in {} (use unique match)", i, n,
                        count, path_text);
    }
    std::string next;
    size_t span_offset = 0;
    size_t span_length = 0;
    if (count == 1) {
      span_offset = current.find(old_text);
      span_length = old_text.size();
      next.reserve(current.size() - old_text.size() + new_text.size());
      next.append(current, 0, span_offset)
          .append(new_text)
          .append(current, span_offset + span_length);
    } else {
      base::Result<ReplacedSpan> replaced = FuzzyReplaceSpan(current, old_text, new_text);
      if (!replaced) {
        return base::Error::WithCause(
            fmt::format("edit hunk {}/{}: {}", i, n, replaced.error().What()), replaced.error());
      }
      next = std::move(replaced->content);
      span_offset = replaced->offset;
      span_length = replaced->length;
    }
    // Derived from the sizes because the tolerant search may insert a different number of bytes
    // than the hunk holds. Adding first keeps the unsigned value from wrapping: with 100 bytes
    // before, 104 after and a span of 10, the new span is 14.
    const size_t new_span_length = next.size() + span_length - current.size();
    versions.push_back(std::move(next));
    const std::string& before = versions[versions.size() - 2];
    blocks.push_back(
        LocalHunkDiff(before, span_offset, span_length, versions.back(), new_span_length, i, n));
  }
  std::string diff = HunksDiffText(blocks);

  // The whole text gets one kind of line ending, so a file that mixed both comes out uniform.
  std::string result = endings.PreferCrlf() ? ToCrlf(versions.back()) : versions.back();
  // Validated once after the last hunk, so one hunk may open a bracket that a later one closes.
  // The text checked is exactly the text to be written.
  std::vector<EditProblem> problems = ValidateEditedContent(ctx, path_text, content, result);
  std::vector<std::string> fatal;
  std::vector<std::string> warnings;
  for (const EditProblem& problem : problems) {
    (problem.fatal ? fatal : warnings).push_back(problem.message);
  }
  if (!fatal.empty()) {
    return base::Fail("edit {}: правка отклонена, файл НЕ изменён — {}. Исправь хунки и повтори",
                      path_text, fmt::join(fatal, "; "));
  }
  base::Result<> written =
      AtomicWriteFile(confined, result, ExistingModeOr(confined, kNewFileMode));
  if (!written) {
    if (FindPathDenied(written.error()) != nullptr) return written.error();
    return base::Error::WithCause(fmt::format("write {}: {}", path_text, written.error().What()),
                                  written.error());
  }
  std::string out =
      fmt::format("Edited {} ({} replacement{})\n{}", path_text, n, n == 1 ? "" : "s", diff);
  // Warnings do not stop the edit: the file is already written, and they are added to the success
  // text.
  if (!warnings.empty()) out += fmt::format("\n[Проверка правки] {}", fmt::join(warnings, "; "));
  return out;
}

}  // namespace quorel::tools
