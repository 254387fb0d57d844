#include "internal/redact/redact.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/redact/spans.h"

namespace quorel::redact {
namespace {

constexpr std::string_view kMaskMark = "***";
constexpr std::string_view kTruncatedMark = "...[truncated]";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence at s[i], or 1 when the bytes there are not a valid
// sequence (then that byte counts as one character on its own).
size_t SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  if (i + len > s.size()) return 1;
  if (at(i + 1) < lo || at(i + 1) > hi) return 1;
  for (size_t k = 2; k < len; ++k) {
    if (!IsContinuation(at(i + k))) return 1;
  }
  return len;
}

void AppendMask(std::string& out, std::string_view secret) {
  // Offsets of the last kKeepTail characters, kept in a ring while walking forward.
  std::array<size_t, kKeepTail> starts{};
  size_t count = 0;
  for (size_t i = 0; i < secret.size(); i += SequenceLength(secret, i)) {
    starts[count % kKeepTail] = i;
    ++count;
  }
  out += kMaskMark;
  if (count <= static_cast<size_t>(kKeepTail)) return;
  out += secret.substr(starts[count % kKeepTail]);
}

// Copies `text` with every span replaced by its mask. Spans out of order, empty or
// beyond the text are passed over.
std::string ApplySpans(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t cursor = 0;
  for (const Span& span : spans) {
    if (span.start < cursor || span.end > text.size() || span.start >= span.end) continue;
    out.append(text, cursor, span.start - cursor);
    AppendMask(out, text.substr(span.start, span.end - span.start));
    cursor = span.end;
  }
  out.append(text, cursor);
  return out;
}

}  // namespace

std::string Mask(std::string_view secret) {
  std::string out;
  AppendMask(out, secret);
  return out;
}

std::string Redact(std::string_view s) {
  const std::vector<Span> spans = FindSpans(s);
  if (spans.empty()) return std::string(s);
  return ApplySpans(s, spans);
}

std::vector<std::string> RedactParts(const std::vector<std::string>& parts) {
  if (parts.empty()) return parts;
  std::string joined;
  std::string_view text;
  if (parts.size() == 1) {
    text = parts.front();
  } else {
    size_t total = 0;
    for (const std::string& part : parts) total += part.size();
    joined.reserve(total);
    for (const std::string& part : parts) joined += part;
    text = joined;
  }
  const std::vector<Span> spans = FindSpans(text);
  if (spans.empty()) return parts;

  std::vector<std::string> out;
  out.reserve(parts.size());
  size_t part_start = 0;
  size_t next_span = 0;  // spans that ended before this part are done
  for (const std::string& part : parts) {
    const size_t part_end = part_start + part.size();
    std::string masked;
    bool touched = false;
    size_t cursor = 0;  // in the part's own offsets
    for (size_t i = next_span; i < spans.size() && spans[i].start < part_end; ++i) {
      const size_t from = std::max(spans[i].start, part_start) - part_start;
      const size_t to = std::min(spans[i].end, part_end) - part_start;
      if (from >= to) continue;
      if (!touched) {
        masked.reserve(part.size());
        touched = true;
      }
      masked.append(part, cursor, from - cursor);
      AppendMask(masked, std::string_view(part).substr(from, to - from));
      cursor = to;
    }
    while (next_span < spans.size() && spans[next_span].end <= part_end) ++next_span;
    if (touched) {
      masked.append(part, cursor);
      out.push_back(std::move(masked));
    } else {
      out.push_back(part);
    }
    part_start = part_end;
  }
  return out;
}

std::string Truncate(std::string_view s, int max) {
  if (max < 1 || s.size() <= static_cast<size_t>(max)) return std::string(s);
  size_t cut = static_cast<size_t>(max);
  while (cut > 0 && IsContinuation(static_cast<unsigned char>(s[cut]))) --cut;
  std::string out;
  out.reserve(cut + kTruncatedMark.size());
  out.append(s.substr(0, cut));
  out += kTruncatedMark;
  return out;
}

std::string Text(std::string_view s, int max) {
  if (max < 1 || s.size() <= static_cast<size_t>(max) + kTextLookahead) {
    std::string redacted = Redact(s);
    if (max < 1 || redacted.size() <= static_cast<size_t>(max)) return redacted;
    return Truncate(redacted, max);
  }
  // Only the head survives the cut. It is read with some text after it, so a
  // secret that starts before the cut is found as a whole; one that runs on
  // to the end of that window may run further and is masked to the end.
  const std::string_view window = s.substr(0, static_cast<size_t>(max) + kTextLookahead);
  std::vector<Span> spans = FindSpans(window);
  std::string redacted;
  if (!spans.empty() && spans.back().end == window.size()) {
    const size_t open = spans.back().start;
    spans.pop_back();
    redacted = ApplySpans(window.substr(0, open), spans);
    redacted += kMaskMark;
  } else {
    redacted = ApplySpans(window, spans);
  }
  if (redacted.size() > static_cast<size_t>(max)) return Truncate(redacted, max);
  return redacted + std::string(kTruncatedMark);
}

namespace {

enum class SecretName { kNone, kByPrefix, kByWord };

SecretName ClassifyName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view part : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE",
                                "CREDENTIAL", "APIKEY", "API_KEY", "ACCESS_KEY", "PRIVATE_KEY"}) {
    if (upper.find(part) != std::string::npos) return SecretName::kByWord;
  }
  if (upper.ends_with("_KEY") || upper.ends_with("_PAT")) return SecretName::kByWord;
  for (std::string_view prefix : {"AWS_", "GH_", "GITHUB_"}) {
    if (upper.starts_with(prefix)) return SecretName::kByPrefix;
  }
  return SecretName::kNone;
}

// Shortest environment value masked wherever it appears: shorter ones ("1",
// "true") are too common in ordinary text to be told apart.
constexpr size_t kMinEnvironmentSecret = 8;

std::shared_ptr<const std::vector<std::string>> ReadEnvironmentSecrets() {
  auto values = std::make_shared<std::vector<std::string>>();
  for (const std::string& entry : base::Environ()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    SecretName kind = ClassifyName(std::string_view(entry).substr(0, eq));
    if (kind == SecretName::kNone) continue;
    std::string value = entry.substr(eq + 1);
    if (value.size() < kMinEnvironmentSecret) continue;
    // Variables of a service's family (GITHUB_WORKSPACE, AWS_REGION) also hold
    // folders, addresses and names: only values that look like a key are masked.
    if (kind == SecretName::kByPrefix &&
        (value.front() == '/' || value.find("://") != std::string::npos ||
         value.find_first_of(" \t") != std::string::npos || !IsTokenLike(value))) {
      continue;
    }
    if (std::find(values->begin(), values->end(), value) == values->end()) {
      values->push_back(std::move(value));
    }
  }
  return values;
}

std::atomic<std::shared_ptr<const std::vector<std::string>>>& EnvironmentSecretsSlot() {
  static std::atomic<std::shared_ptr<const std::vector<std::string>>> slot{
      ReadEnvironmentSecrets()};
  return slot;
}

}  // namespace

bool IsSecretVariableName(std::string_view name) {
  return ClassifyName(name) != SecretName::kNone;
}

void RefreshEnvironmentSecrets() { EnvironmentSecretsSlot().store(ReadEnvironmentSecrets()); }

std::shared_ptr<const std::vector<std::string>> EnvironmentSecretValues() {
  return EnvironmentSecretsSlot().load();
}

namespace {

// Every log line of the process is masked like any other text.
[[maybe_unused]] const bool kLogLinesRedacted = [] {
  base::SetLogFilter(&Redact);
  return true;
}();

}  // namespace

}  // namespace quorel::redact
