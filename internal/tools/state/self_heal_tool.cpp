/*
 * Keeps a Markdown journal of failures and the rules that prevent them, and works on it as plain
 * text. An add builds an entry and rewrites the whole file with it at the end; a check takes the
 * observation lines back out and looks for them in the session log; a verify finds the entry
 * around an observation and replaces its status line. Add and verify hold the path's lock from
 * before the read until after the write, while check takes no lock. The line prefixes are the
 * format shared by all three, and the tool handler picks one of them from the mode.
 */
#include "internal/tools/state/self_heal_tool.h"

#include <time.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/apppaths/apppaths.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/set_aside.h"
#include "internal/base/text.h"
#include "internal/tools/files/atomic_write.h"

namespace quorel::tools {
namespace {

// Largest rules file or session log read.
constexpr size_t kMaxRulesBytes = 64 << 20;

// BuildEntry writes these prefixes and SelfHealCheck and SelfHealVerify search for them, so a
// changed prefix would no longer match entries already in rules files.
constexpr std::string_view kStatusPrefix = "- **Статус:** ";
constexpr std::string_view kObservationPrefix = "- **Ошибка:** ";
// Must begin like kStatusPrefix and must not contain "ПРОВЕРКЕ", the word that marks a pending
// rule; otherwise a verified rule could be verified again.
constexpr std::string_view kVerifiedStatus = "- **Статус:** ✅ ПРОВЕРЕНО (canary)";

// Uses localtime_r, which fills the caller's struct, because parallel calls would share the static
// buffer of localtime. The struct counts years from 1900 and months from 0, so tm_year 126 and
// tm_mon 2 print as 2026-03.
std::string LocalDate(base::WallTime now) {
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The entry opens with a newline and ends with one, which leaves exactly one blank line between
// appended entries. A canary decides the status: without it the rule is dated and closed at once,
// with it the rule stays pending until SelfHealVerify replaces that line.
std::string BuildEntry(const SelfHealRule& rule, base::WallTime now) {
  const std::string_view observation = base::TrimSpace(rule.observation);
  const std::string_view root_cause = base::TrimSpace(rule.root_cause);
  const std::string_view text = base::TrimSpace(rule.rule);
  const std::string_view test = base::TrimSpace(rule.test);
  const std::string_view canary = base::TrimSpace(rule.canary);
  std::string entry = "\n## ";
  entry += root_cause.empty() ? std::string_view("Без названия") : root_cause;
  entry += "\n\n";
  const std::string status = canary.empty() ? fmt::format("✅ ПОЧИНЕНО ({})", LocalDate(now))
                                            : fmt::format("⏳ В ПРОВЕРКЕ (canary: {})", canary);
  entry += fmt::format("{}{}\n", kStatusPrefix, status);
  entry += fmt::format("{}{}\n", kObservationPrefix, observation);
  if (!root_cause.empty()) entry += fmt::format("- **Корень:** {}\n", root_cause);
  entry += fmt::format("- **Правило:** {}\n", text);
  if (!test.empty()) entry += fmt::format("- **Проверка:** {}\n", test);
  if (!canary.empty()) entry += fmt::format("- **Canary:** {}\n", canary);
  return entry;
}

// Cuts at each newline and keeps the piece after the last one, so "a\nb\n" gives "a", "b" and "".
// Joining the pieces with "\n" restores the exact text, which SelfHealVerify relies on. A '\r'
// stays at the end of its line, and the views point into `text`, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The content of the rules file for an addition: empty when there is none.
// A file that exists but cannot be read is moved aside first, so the new
// content never replaces text that was merely unreadable.
base::Result<std::string> ReadRulesForAdd(const std::filesystem::path& root,
                                          const std::filesystem::path& path, base::WallTime now) {
  base::Result<std::string> content =
      base::ReadFile(base::WorkspaceEntry(root, path.lexically_relative(root)), kMaxRulesBytes);
  // Tested before anything is moved: a path that leads out of the workspace is refused as it is,
  // not set aside.
  if (!content && content.error().Is(base::kLeadsOutside)) return std::unexpected(content.error());
  if (content) return std::move(*content);
  if (content.error().Is(base::kNotFound)) return std::string();
  base::Result<std::filesystem::path> aside = base::SetAsideCorrupt(path, now);
  if (!aside) {
    base::Log("tool", "self_heal: {} cannot be read ({}) and cannot be set aside: {}",
              path.string(), content.error().What(), aside.error().What());
    // The caller gets the read error and stops before writing, so the unreadable file stays where
    // it is.
    return std::unexpected(content.error());
  }
  base::Log("tool", "self_heal: {} cannot be read ({}); kept as {}, starting a new rules file",
            path.string(), content.error().What(), aside->string());
  return std::string();
}

}  // namespace

std::filesystem::path RulesFilePath(const std::filesystem::path& root) {
  return root / ".quorel" / "rules.md";
}

std::filesystem::path SessionLogPath(const std::filesystem::path& root) {
  return root / ".quorel" / "context" / "session-log.md";
}

namespace {

// A state file of the workspace, opened beneath it: a linked .quorel
// leading out of the workspace, or any link below .quorel, fails instead of
// reading or writing elsewhere.
base::FileBeneath StateFile(const std::filesystem::path& root, const std::filesystem::path& path) {
  return base::WorkspaceEntry(root, path.lexically_relative(root));
}

}  // namespace

// Checks the fields, takes the lock, reads, looks for a duplicate, then writes the whole file back
// with the entry at the end. A duplicate is a successful result with a notice, so repeating the
// same call is harmless.
base::Result<std::string> SelfHealAdd(const base::Context& ctx, const std::filesystem::path& root,
                                      const SelfHealRule& rule, base::WallTime now) {
  const std::string_view observation = base::TrimSpace(rule.observation);
  const std::string_view text = base::TrimSpace(rule.rule);
  // Refused before the lock is taken, so a bad request neither waits nor touches the file.
  if (observation.empty() || text.empty()) {
    return base::Fail(base::kInvalidArgument,
                      "self_heal: observation and rule are required (got obs={} rule={})",
                      base::Quote(observation), base::Quote(text));
  }
  const std::filesystem::path path = RulesFilePath(root);
  // Held until the function returns. Without it two parallel adds could read the same content, and
  // the later write would drop the other's entry.
  QUOREL_ASSIGN_OR_RETURN(PathLock lock, PathLock::Acquire(ctx, path.string()));
  QUOREL_ASSIGN_OR_RETURN(std::string content, ReadRulesForAdd(root, path, now));
  // A plain substring search over the whole file, handwritten text included: "ship on Friday"
  // counts as present when the file says "never ship on Friday".
  if (content.find(observation) != std::string::npos) {
    return fmt::format("Rule already exists in {} — skipping (duplicate of {})", path.string(),
                       base::Quote(observation));
  }
  const std::string entry = BuildEntry(rule, now);
  // A last line without a newline would use up the one that opens the entry, and the blank line
  // before the heading would be lost.
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  content += entry;
  if (base::Result<> made = base::MakeFolders(StateFile(root, path.parent_path())); !made) {
    // The cause's text is put into the message by hand, since an error made with WithCause shows
    // just the message it was given.
    return std::unexpected(base::Error::WithCause("mkdir: " + made.error().What(), made.error()));
  }
  // The writer's error already reads "write <path>: <cause>".
  QUOREL_RETURN_IF_ERROR(base::WriteFileAtomic(StateFile(root, path), content, 0644));
  return fmt::format("Rule appended to {}:\n{}", path.string(), entry);
}

// Fails when the rules path leads out of the workspace; other read failures become the "nothing to
// check" notice.
base::Result<std::string> SelfHealCheck(const std::filesystem::path& root) {
  const std::filesystem::path path = RulesFilePath(root);
  base::Result<std::string> content = base::ReadFile(StateFile(root, path), kMaxRulesBytes);
  if (!content) {
    if (content.error().Is(base::kLeadsOutside)) return std::unexpected(content.error());
    return fmt::format("No rules file at {} — nothing to check", path.string());
  }
  std::vector<std::string_view> observations;
  for (std::string_view line : SplitLines(*content)) {
    // Trimming lets indented lines and CRLF files match. It also drops the space that ends the
    // prefix when nothing follows, so a line with a blank observation is not collected; an empty
    // one would be found in every log.
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.starts_with(kObservationPrefix)) {
      observations.push_back(trimmed.substr(kObservationPrefix.size()));
    }
  }
  if (observations.empty()) return std::string("No rules to check");
  const std::filesystem::path log_path = SessionLogPath(root);
  // A log that cannot be read counts as empty, which makes the result "no recurrences".
  const std::string log =
      base::ReadFile(StateFile(root, log_path), kMaxRulesBytes).value_or(std::string());
  std::vector<std::string_view> hits;
  for (std::string_view observation : observations) {
    // The observation has to occur in the log word for word, with the same case. Hits keep the
    // order of the rules file.
    if (log.find(observation) != std::string::npos) hits.push_back(observation);
  }
  if (hits.empty()) {
    return fmt::format("Checked {} rule(s) against {} — no recurrences", observations.size(),
                       log_path.string());
  }
  return fmt::format("⚠ Possible recurrence of {} rule(s) in session log:\n- {}", hits.size(),
                     fmt::join(hits, "\n- "));
}

// Locates the entry by text, not by number: the first occurrence of `observation` in the file
// picks the line, and the "## " headings around it bound the search for a pending status. The file
// is read before the argument is checked, so a missing rules file is reported first.
base::Result<std::string> SelfHealVerify(const base::Context& ctx,
                                         const std::filesystem::path& root,
                                         std::string_view observation) {
  const std::filesystem::path path = RulesFilePath(root);
  QUOREL_ASSIGN_OR_RETURN(PathLock lock, PathLock::Acquire(ctx, path.string()));
  base::Result<std::string> content = base::ReadFile(StateFile(root, path), kMaxRulesBytes);
  if (!content) {
    if (content.error().Is(base::kLeadsOutside)) return std::unexpected(content.error());
    return std::unexpected(
        base::Error::WithCause(fmt::format("no rules file at {}", path.string()), content.error()));
  }
  observation = base::TrimSpace(observation);
  if (observation.empty()) {
    return base::Fail(base::kInvalidArgument, "self_heal verify requires observation");
  }
  const size_t at = content->find(observation);
  if (at == std::string::npos) {
    return base::Fail(base::kNotFound, "rule with observation {} not found in {}",
                      base::Quote(observation), path.string());
  }
  std::vector<std::string_view> lines = SplitLines(*content);
  // The number of newlines before the hit is the index of its line, because SplitLines cuts at the
  // same newlines: three of them before the hit mean lines[3].
  const size_t hit_line =
      static_cast<size_t>(std::count(content->begin(), content->begin() + at, '\n'));
  // The entry runs from the last "## " line at or before the hit to the next one.
  size_t first = hit_line;
  while (first > 0 && !lines[first].starts_with("## ")) --first;
  // Starts one line below the hit, so a hit inside a heading does not end the entry at that same
  // heading.
  size_t end = hit_line + 1;
  while (end < lines.size() && !lines[end].starts_with("## ")) ++end;
  // Owned copies, because `lines` are views into the content and one line is about to be replaced.
  std::vector<std::string> out(lines.begin(), lines.end());
  bool changed = false;
  for (size_t i = first; i < end; ++i) {
    std::string_view line = lines[i];
    // Both conditions are needed: the prefix alone also fits closed rules, and the word alone
    // could stand in an observation.
    if (line.starts_with(kStatusPrefix) && line.find("ПРОВЕРКЕ") != std::string_view::npos) {
      out[i] = std::string(kVerifiedStatus);
      if (line.ends_with('\r')) out[i].push_back('\r');  // keep a CRLF file CRLF
      changed = true;
      break;
    }
  }
  // Reached for a rule that was added without a canary and for one already verified; the file is
  // then left unwritten.
  if (!changed) {
    return base::Fail(base::kInvalidArgument, "rule {} has no pending canary status to verify",
                      base::Quote(observation));
  }
  QUOREL_RETURN_IF_ERROR(
      base::WriteFileAtomic(StateFile(root, path), fmt::format("{}", fmt::join(out, "\n"))));
  return fmt::format("Rule {} verified — canary пройден.", base::Quote(observation));
}

ToolOutput SelfHealToolHandler(const base::Context& ctx, std::string_view args) {
  base::Result<base::ArgsDecoder> decoder = base::ArgsDecoder::Parse(args);
  if (!decoder) return decoder.error();
  std::string mode;
  SelfHealRule rule;
  // Each pair ties an argument name to the string it fills. The pairs are copied but hold
  // pointers, so the values land in `mode` and `rule`; the first argument that does not decode
  // ends the call.
  for (auto [key, out] : {std::pair{"mode", &mode}, std::pair{"observation", &rule.observation},
                          std::pair{"root_cause", &rule.root_cause}, std::pair{"rule", &rule.rule},
                          std::pair{"test", &rule.test}, std::pair{"canary", &rule.canary}}) {
    if (base::Result<> r = decoder->Get(key, *out); !r) return r.error();
  }
  const std::filesystem::path root = apppaths::Root();
  const std::string verb = base::ToLowerAscii(mode);
  if (verb == "check") return SelfHealCheck(root);
  if (verb == "verify") return SelfHealVerify(ctx, root, rule.observation);
  // A missing mode is an empty string and arrives here as well, as does an unknown one such as
  // "remove".
  return SelfHealAdd(ctx, root, rule, base::SystemClock::Get().Now());
}

}  // namespace quorel::tools
