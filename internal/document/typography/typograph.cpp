#include "internal/document/typography/typograph.h"

#include <set>
#include <vector>

#include <re2/re2.h>

#include "internal/base/text.h"

namespace quorel::document::typograph {
namespace {

constexpr std::string_view kNbsp = "\u00a0";
// Stands for one protected span while the rules run; a character no rule
// matches or produces.
constexpr std::string_view kMask = "\uE000";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A whitespace-free token the rules must not touch: a URL, a path, a file
// name that starts with a dot.
bool ProtectedToken(std::string_view t) {
  if (t.find("://") != std::string_view::npos || StartsWith(t, "www.")) return true;
  if (StartsWith(t, "/") || StartsWith(t, "./") || StartsWith(t, "../") || StartsWith(t, "~/")) {
    return t.size() > 1;
  }
  if (t.size() >= 2 && t[0] == '.' && (std::isalnum(static_cast<unsigned char>(t[1])) != 0)) {
    return true;
  }
  if (t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) != 0 && t[1] == ':' &&
      (t[2] == '\\' || t[2] == '/')) {
    return true;
  }
  return t.find('\\') != std::string_view::npos;
}

struct Masked {
  std::string text;
  std::vector<std::string> spans;
};

// Replaces fenced code blocks, inline code spans, URLs, paths and any mask
// character already present by kMask, remembering them in order.
Masked Mask(std::string_view s) {
  Masked m;
  m.text.reserve(s.size());
  size_t i = 0;
  size_t line_end = std::string_view::npos;
  std::set<size_t> unclosed;
  auto protect = [&](size_t end) {
    m.spans.emplace_back(s.substr(i, end - i));
    m.text += kMask;
    i = end;
  };
  while (i < s.size()) {
    bool line_start = i == 0 || s[i - 1] == '\n';
    if (line_start && StartsWith(s.substr(i), "```")) {
      size_t close = s.find("\n```", i + 3);
      size_t end = s.size();
      if (close != std::string_view::npos) {
        end = s.find('\n', close + 4);
        if (end == std::string_view::npos) end = s.size();
      }
      protect(end);
      continue;
    }
    if (s[i] == '`') {
      size_t n = 0;
      while (i + n < s.size() && s[i + n] == '`') ++n;
      std::string ticks(n, '`');
      if (line_end == std::string_view::npos || line_end < i) {
        line_end = s.find('\n', i);
        if (line_end == std::string_view::npos) line_end = s.size();
        unclosed.clear();
      }
      // Once a run length found no closer on this line, later runs of that
      // length will not either: each line is searched once per length.
      size_t close = unclosed.contains(n) ? std::string_view::npos
                                           : s.substr(0, line_end).find(ticks, i + n);
      if (close != std::string_view::npos) {
        protect(close + n);
        continue;
      }
      unclosed.insert(n);
      m.text.append(ticks);
      i += n;
      continue;
    }
    if (StartsWith(s.substr(i), kMask)) {
      protect(i + kMask.size());
      continue;
    }
    bool token_start = i == 0 || std::string_view(" \t\n(\"").find(s[i - 1]) != std::string_view::npos;
    if (token_start && !IsBlank(s[i]) && s[i] != '\n') {
      size_t end = i;
      while (end < s.size() && !IsBlank(s[end]) && s[end] != '\n' && s[end] != '`') ++end;
      std::string_view token = s.substr(i, end - i);
      // Sentence punctuation and closing marks after a URL or path stay outside it.
      while (!token.empty() && std::string_view(".,;:!?)\"»").find(token.back()) != std::string_view::npos) {
        token.remove_suffix(1);
      }
      if (!token.empty() && ProtectedToken(token)) {
        protect(i + token.size());
        continue;
      }
    }
    m.text += s[i++];
  }
  return m;
}

std::string Unmask(std::string_view s, const std::vector<std::string>& spans) {
  std::string out;
  out.reserve(s.size());
  size_t k = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = s.find(kMask, i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    out += k < spans.size() ? spans[k] : std::string(kMask);
    ++k;
    i = at + kMask.size();
  }
  out.append(s.substr(i));
  return out;
}

// Spaced hyphens and dashes become a no-break space, an em dash and a space.
// A dash with only indentation and list, quote, heading or table marks
// before it on its line is a list mark and stays.
std::string Dashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool marks_only = true;  // nothing but marks so far on this line
  size_t i = 0;
  while (i < s.size()) {
    if (!IsBlank(s[i])) {
      if (s[i] == '\n') marks_only = true;
      else if (std::string_view("-*>#|").find(s[i]) == std::string_view::npos) marks_only = false;
      out += s[i++];
      continue;
    }
    size_t j = i;
    while (j < s.size() && IsBlank(s[j])) ++j;
    size_t dash = 0;
    if (j < s.size() && s[j] == '-') dash = 1;
    if (StartsWith(s.substr(j), "—")) dash = std::string_view("—").size();
    size_t k = j + dash;
    size_t after = k;
    while (after < s.size() && IsBlank(s[after])) ++after;
    if (dash == 0 || after == k || marks_only) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    out += kNbsp;
    out += "— ";
    i = after;
  }
  return out;
}

std::string StripTrailingBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? nl : nl - start);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    out.append(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string SmartQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"') {
      out += s[i];
      continue;
    }
    if (depth == 0) {
      out += "«";
      depth = 1;
    } else if (depth == 1) {
      auto next = base::DecodeRune(s.substr(i + 1));
      // A quote directly before a word opens a nested quotation; anything
      // else (punctuation, space, the end) closes the outer one.
      if (next.size > 0 && base::IsLetterOrDigitRune(next.rune)) {
        out += "„";
        depth = 2;
      } else {
        out += "»";
        depth = 0;
      }
    } else {
      out += "“";
      depth = 1;
    }
  }
  return out;
}

std::string Text(std::string_view input) {
  static const RE2 short_word(
      "(^|\\s)([вВкКсСоОуУиИаАяЯ]|не|Не|ни|Ни|но|Но|со|Со|во|Во|из|Из|об|Об|от|От|до|До|за|За|"
      "на|На|по|По|при|При)([ \\t]+)([\\p{L}\\p{N}])");
  static const RE2 leading_dash_nbsp("\n\u00a0— ");
  static const RE2 t_abbrev("(т|Т)\\.[ \\t]+([дДпПеЕ]\\.)");
  static const RE2 cyrillic("[А-Яа-яЁё]");
  static const RE2 space_before_punct("[ \\t]+([.,;:!?…])");
  static const RE2 multi_space("[ \\t]{2,}");

  std::string crlf;
  crlf.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    crlf += input[i];
  }
  Masked m = Mask(crlf);
  std::string s = std::move(m.text);
  RE2::GlobalReplace(&s, short_word, "\\1\\2\u00a0\\4");
  s = Dashes(s);
  RE2::GlobalReplace(&s, leading_dash_nbsp, "\n— ");
  RE2::GlobalReplace(&s, t_abbrev, "\\1.\u00a0\\2");
  if (RE2::PartialMatch(s, cyrillic) && s.find("«") == std::string::npos &&
      s.find("»") == std::string::npos) {
    s = SmartQuotes(s);
  }
  RE2::GlobalReplace(&s, space_before_punct, "\\1");
  RE2::GlobalReplace(&s, multi_space, " ");
  s = StripTrailingBlanks(s);
  return Unmask(s, m.spans);
}

}  // namespace quorel::document::typograph
