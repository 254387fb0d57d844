// The letter the mail tool sends, with a subject, a sender's name and a body
// the model wrote. Read back the way a mail reader reads it (headers unfolded,
// RFC 2047 encoded words decoded, quoted-printable undone), the subject, the
// name and the body are what was given; no text puts a line of its own into
// the header block, and no line is longer than its limit.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/text.h"
#include "internal/mail/config.h"
#include "internal/mail/message.h"

namespace {

using quorel::fuzz::Check;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text of an encoded word in Q encoding ("_" a space, "=XX" a byte);
// nothing for a malformed one.
std::optional<std::string> DecodeQ(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '_') {
      out.push_back(' ');
    } else if (q[i] == '=') {
      if (i + 2 >= q.size()) return std::nullopt;
      const int hi = HexValue(q[i + 1]);
      const int lo = HexValue(q[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(q[i]);
    }
  }
  return out;
}

// "=?charset?q?text?=" as a whole token; nothing when the token is not one.
std::optional<std::string> EncodedWord(std::string_view token) {
  if (!token.starts_with("=?") || !token.ends_with("?=") || token.size() < 8) return std::nullopt;
  const std::string_view inner = token.substr(2, token.size() - 4);
  const size_t q = inner.find('?');
  if (q == std::string_view::npos || q == 0) return std::nullopt;
  if (inner.size() < q + 3 || (inner[q + 1] != 'q' && inner[q + 1] != 'Q') || inner[q + 2] != '?') {
    return std::nullopt;
  }
  const std::string_view text = inner.substr(q + 3);
  if (text.find('?') != std::string_view::npos) return std::nullopt;
  return DecodeQ(text);
}

// An unstructured header value as a reader shows it: encoded words decoded,
// the blanks between two of them dropped, everything else as it is.
std::string ReadText(std::string_view value) {
  std::string out;
  std::string blanks;
  bool after_word = false;
  size_t i = 0;
  while (i < value.size()) {
    size_t j = i;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    blanks.assign(value.substr(i, j - i));
    i = j;
    while (j < value.size() && value[j] != ' ' && value[j] != '\t') ++j;
    const std::string_view token = value.substr(i, j - i);
    i = j;
    if (token.empty()) {
      out += blanks;
      break;
    }
    if (auto word = EncodedWord(token)) {
      if (!after_word) out += blanks;
      out += *word;
      after_word = true;
    } else {
      out += blanks;
      out += token;
      after_word = false;
    }
  }
  return out;
}

// A header value's lines joined again: CR LF before a blank removed.
std::string Unfold(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value.substr(i).starts_with("\r\n ")) {
      ++i;
      continue;
    }
    out.push_back(value[i]);
  }
  return out;
}

// Lines of at most `first` characters after a name of `label` characters,
// then continuation lines of at most 76 that begin with a blank.
void CheckFolded(std::string_view text, size_t label, size_t limit) {
  size_t start = 0;
  for (bool first = true;; first = false) {
    const size_t end = text.find("\r\n", start);
    const std::string_view line = text.substr(start, end - start);
    Check(line.find_first_of("\r\n") == std::string_view::npos);
    Check((first ? label : 0) + line.size() <= limit);
    if (!first) Check(line.starts_with(' '));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
}

// Every encoded word of a folded value holds whole characters of valid text.
void CheckWholeCharacters(std::string_view folded) {
  const std::string value = Unfold(folded);
  size_t i = 0;
  while (i < value.size()) {
    const size_t end = std::min(value.find(' ', i), value.size());
    if (auto word = EncodedWord(std::string_view(value).substr(i, end - i))) {
      Check(quorel::base::ValidUtf8(*word));
    }
    i = end + 1;
  }
}

void CheckSubject(std::string_view subject) {
  const std::string encoded = quorel::mail::EncodeHeader(subject, 9);
  Check(ReadText(Unfold(encoded)) == subject);
  CheckFolded(encoded, 9, 78);
  if (encoded != subject) {
    CheckFolded(encoded, 9, 76);
    if (quorel::base::ValidUtf8(subject)) CheckWholeCharacters(encoded);
  }
}

// A display name as a reader of the From header takes it.
std::string ReadName(std::string_view phrase) {
  if (phrase.starts_with('"')) {
    Check(phrase.size() >= 2 && phrase.ends_with('"'));
    std::string out;
    for (size_t i = 1; i + 1 < phrase.size(); ++i) {
      Check(phrase[i] != '"');
      if (phrase[i] == '\\') ++i;
      Check(i + 1 < phrase.size());
      out.push_back(phrase[i]);
    }
    return out;
  }
  // Encoded words only, of the characters a phrase allows.
  for (char c : phrase) {
    Check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("!*+-/=?_ ").find(c) != std::string_view::npos);
  }
  return ReadText(phrase);
}

std::string CleanName(std::string_view name) {
  std::string clean(quorel::base::TrimSpace(name));
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return clean;
}

void CheckName(std::string_view name) {
  const std::string encoded = quorel::mail::EncodeDisplayName(name);
  Check(ReadName(Unfold(encoded)) == CleanName(name));
  CheckFolded(encoded, 6, 76);
}

std::string DecodeQuotedPrintable(std::string_view qp) {
  std::string out;
  for (size_t i = 0; i < qp.size(); ++i) {
    if (qp[i] != '=') {
      out.push_back(qp[i]);
      continue;
    }
    if (qp.substr(i).starts_with("=\r\n")) {
      i += 2;
      continue;
    }
    Check(i + 2 < qp.size());
    const int hi = HexValue(qp[i + 1]);
    const int lo = HexValue(qp[i + 2]);
    Check(hi >= 0 && lo >= 0);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

void CheckLetter(FuzzedDataProvider& in) {
  quorel::mail::Config cfg;
  cfg.from = in.ConsumeRandomLengthString(30);
  cfg.from_name = in.ConsumeRandomLengthString(80);
  std::vector<std::string> to;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < count; ++i) to.push_back(in.ConsumeRandomLengthString(30));
  const std::string subject = in.ConsumeRandomLengthString(200);
  const std::string body = in.ConsumeRemainingBytesAsString();
  // Addresses are checked before a letter is built.
  to = quorel::mail::CleanAddrs(to);
  if (!quorel::mail::CheckAddress(cfg.from)) return;
  for (const std::string& r : to) {
    if (!quorel::mail::CheckAddress(r)) return;
  }

  const std::string letter = quorel::mail::BuildMessage(
      cfg, to, subject, body, std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000)));
  const size_t split = letter.find("\r\n\r\n");
  Check(split != std::string::npos);
  const std::string_view head = std::string_view(letter).substr(0, split);

  // Only the builder's own headers begin a line; everything else continues one.
  static constexpr std::string_view kNames[] = {"From: ", "To: ", "Subject: ", "MIME-Version: ",
                                                "Content-Type: ", "Content-Transfer-Encoding: ",
                                                "Date: "};
  size_t next = 0;
  std::string subject_value;
  bool in_subject = false;
  bool short_addresses = cfg.from.size() <= 40;
  for (const std::string& r : to) short_addresses = short_addresses && r.size() <= 40;
  for (size_t start = 0;;) {
    const size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    Check(line.find_first_of("\r\n") == std::string_view::npos);
    if (short_addresses) Check(line.size() <= 78);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      Check(next > 0);
      if (in_subject) subject_value += "\r\n" + std::string(line);
    } else {
      Check(next < std::size(kNames) && line.starts_with(kNames[next]));
      in_subject = kNames[next] == "Subject: ";
      if (in_subject) subject_value = line.substr(kNames[next].size());
      ++next;
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  Check(next == std::size(kNames));
  Check(ReadText(Unfold(subject_value)) == subject);

  const std::string_view qp = std::string_view(letter).substr(split + 4);
  Check(DecodeQuotedPrintable(qp) == quorel::mail::NormalizeBody(body));
  for (size_t start = 0;;) {
    const size_t end = qp.find("\r\n", start);
    Check(qp.substr(start, end - start).size() <= 76);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSubject(text);
  CheckName(text);
  FuzzedDataProvider in(data, size);
  CheckLetter(in);
  return 0;
}
