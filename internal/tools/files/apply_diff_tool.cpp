/*
 * Applies the hunks of a unified diff to one file in memory and writes the result back once.
 * ApplyDiffTool resolves the path, locks it, reads the file and turns its line ends into line
 * feeds; ParseUnifiedDiff supplies the hunks, and ApplyHunk runs on the result of the one before,
 * from the highest start down. The first hunk that does not fit ends the call before the write, so
 * the file stays as it was. CRLF is put back at the end where the file preferred it.
 */
#include "internal/tools/files/apply_diff_tool.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tools/files/atomic_write.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/files/line_diff.h"
#include "internal/tools/files/line_endings.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// 256 MiB, the limit given to the read. The content is then held more than once: as read, with
// line feeds, and as edited.
constexpr size_t kApplyMaxFile = 256 * 1024 * 1024;

const RE2& HunkHeader() {
  // Never deleted, so it stays usable while static objects are destroyed at exit. The counts are
  // optional, as in "@@ -1 +1 @@", and text may follow the closing @@.
  static const RE2* re = new RE2(R"(^@@\s+-(\d+)(?:,(\d+))?\s+\+(\d+)(?:,(\d+))?\s+@@)");
  return *re;
}

// Puts line feeds between lines and none after the last, which reverses SplitAll: "a\nb\n" splits
// into "a", "b" and an empty line, and joining them restores the final line feed.
template <class Lines>
std::string JoinLines(const Lines& lines) {
  std::string out;
  size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  out.reserve(size);
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += '\n';
    first = false;
    out.append(line);
  }
  return out;
}

}  // namespace

long long AtoiOr(std::string_view text, long long fallback) {
  if (text.empty()) return fallback;
  std::string_view digits = text;
  // from_chars accepts no plus sign, so one is removed here; a second one gives the fallback.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return fallback;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both checks are needed: the first catches a value too large for long long, the second trailing
  // text as in "12x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return value;
}

bool LineMatches(std::string_view actual, std::string_view expected) {
  return actual == expected || base::TrimSpace(actual) == base::TrimSpace(expected);
}

std::vector<DiffHunk> ParseUnifiedDiff(std::string_view diff) {
  std::vector<DiffHunk> hunks;
  // Until the first header there is no hunk to add to, and hunks.back() on an empty vector would
  // be undefined.
  bool open = false;
  for (std::string_view line : SplitAll(diff)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    re2::StringPiece start;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), HunkHeader(), &start)) {
      DiffHunk hunk;
      hunk.old_start = AtoiOr(std::string_view(start.data(), start.size()), 1);
      hunks.push_back(std::move(hunk));
      open = true;
      continue;
    }
    if (open && !line.empty() && (line[0] == ' ' || line[0] == '+' || line[0] == '-')) {
      hunks.back().lines.emplace_back(line);
    }
  }
  return hunks;
}

// The line lists are views into content and hunk, so nothing is copied until JoinLines builds the
// result. Both arguments must stay alive and unchanged during the call.
base::Result<std::string> ApplyHunk(std::string_view content, const DiffHunk& hunk) {
  std::vector<std::string_view> lines = SplitAll(content);
  std::vector<std::string_view> old_list;
  std::vector<std::string_view> add_list;
  for (const std::string& line : hunk.lines) {
    if (line.empty()) continue;
    std::string_view text = std::string_view(line).substr(1);
    if (line[0] == ' ' || line[0] == '-') old_list.push_back(text);
    if (line[0] == '+') add_list.push_back(text);
  }

  const long long count = static_cast<long long>(lines.size());
  // With no old lines there is nothing to search for, so the stated start alone decides the place.
  if (old_list.empty()) {
    long long at = hunk.old_start - 1;
    // at may equal count, which appends behind the last element. "a\nb\n" counts as three lines,
    // so start 4 is accepted and start 5 refused.
    if (at < 0 || at > count) {
      return base::Fail("hunk insert position {} out of range (file has {} lines)", hunk.old_start,
                        count);
    }
    std::vector<std::string_view> out(lines.begin(), lines.begin() + at);
    out.insert(out.end(), add_list.begin(), add_list.end());
    out.insert(out.end(), lines.begin() + at, lines.end());
    return JoinLines(out);
  }

  const long long need = static_cast<long long>(old_list.size());
  // The stated line has index old_start - 1, so these bounds reach three lines either way: start 6
  // tries indexes 2 to 8. The lower one is clamped at the top of the file, the upper one where
  // adding 2 would overflow.
  long long from = std::max(hunk.old_start - 4, 0LL);
  long long to = hunk.old_start > LLONG_MAX - 2 ? LLONG_MAX : hunk.old_start + 2;
  // Goes from the top of the window and takes the first fit, even when the stated line would fit
  // too.
  for (long long s = from; s <= to && s + need <= count; ++s) {
    bool fits = true;
    for (long long k = 0; k < need && fits; ++k) fits = LineMatches(lines[s + k], old_list[k]);
    if (!fits) continue;

    std::vector<std::string_view> out(lines.begin(), lines.begin() + s);
    // Walks the file's lines in step with the hunk: context and removed lines advance it, added
    // ones do not. It ends at s + need, which the loop condition keeps within count.
    size_t cursor = static_cast<size_t>(s);
    for (const std::string& line : hunk.lines) {
      if (line.empty()) continue;
      switch (line[0]) {
        case ' ':
          out.push_back(lines[cursor++]);  // the file's own text of the line
          break;
        case '+':
          out.push_back(std::string_view(line).substr(1));
          break;
        case '-':
          ++cursor;
          break;
        default:
          break;
      }
    }
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(cursor), lines.end());
    return JoinLines(out);
  }
  return base::Fail("hunk @@ -{} ... не совпал: ожидаемая строка {} не найдена в файле",
                    hunk.old_start, base::Quote(old_list.front()));
}

base::Result<std::string> ApplyDiffTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string path_arg;
  std::string diff;
  QUOREL_RETURN_IF_ERROR(decoder.Get("path", path_arg));
  QUOREL_RETURN_IF_ERROR(decoder.Get("diff", diff));
  QUOREL_ASSIGN_OR_RETURN(ConfinedPath confined, RequireConfined(ctx, path_arg));
  const fs::path& path = confined.path;
  const std::string path_text = path.string();

  // Taken before the read and kept until the function returns, so that reading, changing and
  // writing form one step for everyone who takes this lock.
  QUOREL_ASSIGN_OR_RETURN(PathLock lock, PathLock::Acquire(ctx, path_text));
  base::Result<std::string> read = ReadConfinedFile(confined, kApplyMaxFile);
  if (!read) {
    // A denial is passed on unchanged; other errors get the path in front and keep the original as
    // their cause.
    if (FindPathDenied(read.error()) != nullptr) return read.error();
    return base::Error::WithCause(fmt::format("read {}: {}", path_text, read.error().What()),
                                  read.error());
  }
  std::vector<DiffHunk> hunks = ParseUnifiedDiff(diff);
  if (hunks.empty()) return base::Fail("no hunks found in diff (нужны заголовки @@ ... @@)");

  // Counted on the raw text, since the conversion below erases the difference. The parsed hunks
  // carry no trailing carriage returns either, so both sides compare alike.
  LineEndings endings = CountLineEndings(*read);
  const std::string before = ToLineFeeds(*read);
  // Bottom-up, so applying a hunk never shifts the lines of those still to come.
  std::stable_sort(hunks.begin(), hunks.end(),
                   [](const DiffHunk& a, const DiffHunk& b) { return a.old_start > b.old_start; });
  std::string after = before;
  for (const DiffHunk& hunk : hunks) {
    base::Result<std::string> applied = ApplyHunk(after, hunk);
    if (!applied) {
      return base::Error::WithCause("apply hunk: " + applied.error().What(), applied.error());
    }
    after = std::move(*applied);
  }
  // Has to come before the next line, which may move after away. Both texts have line feeds here,
  // so the diff shows no line-end changes.
  std::string diff_text = DiffText(before, after);
  std::string result = endings.PreferCrlf() ? ToCrlf(after) : std::move(after);
  // The existing file's mode is handed to the write, so a file with mode 0600 keeps it.
  base::Result<> written =
      AtomicWriteFile(confined, result, ExistingModeOr(confined, kNewFileMode));
  if (!written) {
    if (FindPathDenied(written.error()) != nullptr) return written.error();
    return base::Error::WithCause(fmt::format("write {}: {}", path_text, written.error().What()),
                                  written.error());
  }
  return fmt::format("Applied diff to {} ({} hunk(s))\n{}", path_text, hunks.size(), diff_text);
}

}  // namespace quorel::tools
