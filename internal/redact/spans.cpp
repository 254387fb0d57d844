#include "internal/redact/spans.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

namespace quorel::redact {
namespace {

// Every rule is compiled in Latin-1 mode: each byte is one character, so all classes,
// `\b`, `\s` and case folding stay ASCII, and bytes of broken UTF-8 are ordinary
// non-word characters that can never hide a secret behind them.
RE2::Options RuleOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_longest_match(false);  // leftmost-first: the first alternative that fits wins
  options.set_log_errors(false);     // failures are handled here, not logged by RE2
  return options;
}

// A credential after the word Bearer; the word and the white space stay readable.
constexpr std::string_view kBearer = R"re((?i)\bbearer\s+([A-Za-z0-9._~+/=-]{6,}))re";

// Published prefixes of vendor tokens: Google API key and OAuth access token; GitHub
// personal, OAuth, server-to-server, refresh and fine-grained tokens; GitLab personal
// token; Slack bot/app/user/refresh/session tokens; AWS long-term and temporary key ids;
// Stripe secret, publishable and restricted keys, live and test.
constexpr std::string_view kKnownPrefix =
    R"re(\b(?:AIza|ya29\.|ghp_|gho_|ghs_|ghr_|github_pat_|glpat-|xox[baprs]-|AKIA|ASIA|)re"
    R"re(sk_live_|pk_live_|rk_live_|sk_test_|pk_test_|rk_test_)[A-Za-z0-9_.-]{10,})re";

// A JSON Web Token: three base64url segments, the first one a JSON object ("eyJ").
constexpr std::string_view kJwt =
    R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re";

// A key after its scheme prefix (sk-, pk-, rk-); the prefix stays readable.
constexpr std::string_view kSchemeKey = R"re(\b(?:sk|pk|rk)-([A-Za-z0-9_-]{6,}))re";

// A credential key word, a separator and a value; only the value is masked. RE2 has no
// look-behind, so the left edge is part of the match: the start of the text, one
// character that cannot continue an identifier, or an upper-case environment name
// ending in "_" (MY_SERVICE_TOKEN is found through TOKEN). Only the key words ignore
// case. The separator takes both key=value and "key": "value".
constexpr std::string_view kAssign =
    R"re((?:^|[^A-Za-z0-9_-]|[A-Z][A-Z0-9_]*_))re"
    R"re((?i:api[-_]?key|apikey|access[-_]?token|refresh[-_]?token|auth[-_]?token|)re"
    R"re(client[-_]?secret|authorization|x-api-key|secret|password|passwd|token|key))re"
    R"re(\s*["']?\s*[:=]\s*["']?([A-Za-z0-9._~+/=-]{8,}))re";

// A long run of hexadecimal digits.
constexpr std::string_view kHexToken = R"re(\b[0-9A-Fa-f]{32,}\b)re";

// A long run of base64url characters; used only when it looks random (IsTokenLike).
constexpr std::string_view kB64Token = R"re(\b[A-Za-z0-9_-]{40,}\b)re";

// A scheme-prefixed key wrapped onto the next line right after its prefix.
constexpr std::string_view kFoldedScheme =
    R"re(\b(?:sk|pk|rk)-[ \t]*\r?\n[ \t]*([A-Za-z0-9_-]{20,}))re";

using KeepFunc = bool (*)(std::string_view match);

[[noreturn]] void BadPattern(std::string_view pattern, const std::string& error) {
  // The patterns are constants: a failure here is a defect of this file.
  std::fprintf(stderr, "redact: bad pattern %.*s: %s\n", static_cast<int>(pattern.size()),
               pattern.data(), error.c_str());
  std::abort();
}

struct SpanRule {
  SpanRule(std::string_view pattern, int group, KeepFunc keep)
      : re(re2::StringPiece(pattern.data(), pattern.size()), RuleOptions()),
        group(group),
        keep(keep) {
    if (!re.ok()) BadPattern(pattern, re.error());
  }

  RE2 re;
  int group;      // capturing group that is the body; 0 means the whole match
  KeepFunc keep;  // when set, a match is used only if it passes
};

struct Rules {
  Rules() {
    for (const SpanRule& rule : rules) {
      std::string error;
      if (any.Add(rule.re.pattern(), &error) < 0) BadPattern(rule.re.pattern(), error);
    }
    if (!any.Compile()) BadPattern("(all rules)", "set does not compile");
  }

  // In this order; the folded-key rule runs last.
  std::array<SpanRule, 8> rules{{
      {kBearer, 1, nullptr},
      {kKnownPrefix, 0, nullptr},
      {kJwt, 0, nullptr},
      {kSchemeKey, 1, nullptr},
      {kAssign, 1, nullptr},
      {kHexToken, 0, nullptr},
      {kB64Token, 0, &IsTokenLike},
      {kFoldedScheme, 1, nullptr},
  }};
  // The same patterns as one automaton: a single pass tells which rules match at all,
  // so text without secrets is read once, and only the rules that match run again.
  RE2::Set any{RuleOptions(), RE2::UNANCHORED};
};

const Rules& GetRules() {
  static const Rules rules;  // compiled on first use, thread-safe
  return rules;
}

// Which rules match somewhere in `text` (by index), read in one pass. When the combined
// automaton gives up (out of memory) every rule is reported, so each runs on its own.
std::vector<int> MatchingRules(const Rules& rules, std::string_view text) {
  std::vector<int> matching;
  RE2::Set::ErrorInfo info{};
  if (!rules.any.Match(re2::StringPiece(text.data(), text.size()), &matching, &info) &&
      info.kind != RE2::Set::kNoError) {
    matching.resize(rules.rules.size());
    for (size_t i = 0; i < matching.size(); ++i) matching[i] = static_cast<int>(i);
  }
  std::sort(matching.begin(), matching.end());  // keep the rules' order
  return matching;
}

// Appends the body of every usable match of `rule`, in text order. Successive matches
// do not overlap: each search starts where the previous match ended.
void CollectBodies(const SpanRule& rule, std::string_view text, std::vector<Span>& out) {
  const re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, 2> groups;
  const int ngroups = rule.group + 1;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!rule.re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
      break;
    }
    const size_t match_start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t match_end = match_start + groups[0].size();
    pos = match_end > match_start ? match_end : match_end + 1;
    if (rule.keep != nullptr && !rule.keep(std::string_view(groups[0].data(), groups[0].size()))) {
      continue;
    }
    const re2::StringPiece& body =
        rule.group > 0 && groups[rule.group].data() != nullptr ? groups[rule.group] : groups[0];
    if (body.empty()) continue;
    const size_t start = static_cast<size_t>(body.data() - text.data());
    out.push_back(Span{start, start + body.size()});
  }
}

}  // namespace

bool IsTokenLike(std::string_view s) {
  bool digit = false, upper = false, lower = false;
  for (char c : s) {
    digit = digit || (c >= '0' && c <= '9');
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    if (digit && upper && lower) return true;
  }
  return false;
}

std::vector<Span> FindSpans(std::string_view text) {
  std::vector<Span> spans;
  if (text.empty()) return spans;
  const Rules& rules = GetRules();
  for (int index : MatchingRules(rules, text)) CollectBodies(rules.rules[index], text, spans);
  for (const std::string& value : *EnvironmentSecretValues()) {
    for (size_t at = text.find(value); at != std::string_view::npos;
         at = text.find(value, at + value.size())) {
      spans.push_back({at, at + value.size()});
    }
  }
  return ResolveSpans(std::move(spans));
}

std::vector<Span> ResolveSpans(std::vector<Span> spans) {
  if (spans.size() < 2) return spans;
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.start < b.start; });
  size_t last = 0;
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[last].end) {
      spans[last].end = std::max(spans[last].end, spans[i].end);
    } else {
      spans[++last] = spans[i];
    }
  }
  spans.resize(last + 1);
  return spans;
}

}  // namespace quorel::redact
