#include "internal/mail/message.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quorel::mail {
namespace {

constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
// Characters of encoded text that fit into one word of at most 75.
constexpr size_t kMaxWordContent = 75 - kWordStart.size() - kWordEnd.size();

// Text that is not printable ASCII, or that holds "=?", which a reader
// would take for the start of an encoded word and decode.
bool NeedsEncoding(std::string_view text) {
  for (unsigned char b : text) {
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return text.find("=?") != std::string_view::npos;
}

// Where an encoded word stands: free text (a subject) or a word of a phrase
// (a display name), where only letters, digits and "!*+-/" may stay as they
// are.
enum class WordPlace { kText, kPhrase };

bool QSafe(unsigned char b, WordPlace place = WordPlace::kText) {
  if (place == WordPlace::kPhrase) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '!' ||
           b == '*' || b == '+' || b == '-' || b == '/';
  }
  return b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_';
}

void AppendQ(std::string& out, std::string_view bytes, WordPlace place) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    if (b == ' ') {
      out.push_back('_');
    } else if (QSafe(b, place)) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('=');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

}  // namespace

std::vector<std::string> CleanAddrs(const std::vector<std::string>& recipients) {
  std::vector<std::string> out;
  for (const std::string& r : recipients) {
    std::string_view t = base::TrimSpace(r);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

base::Result<> CheckAddress(std::string_view address) {
  if (address.find_first_of("\r\n<>") != std::string_view::npos) {
    return base::Fail(base::kInvalidArgument, "недопустимый адрес: {}", base::Quote(address));
  }
  return base::Ok();
}

namespace {

// RFC 2047 encoded words of the whole text, each at most `max_content`
// encoded characters between "=?utf-8?q?" and "?=", never splitting a
// character, joined by `separator`.
std::string EncodeWords(std::string_view text, WordPlace place, std::string_view separator,
                        size_t max_content = kMaxWordContent) {
  std::string out(kWordStart);
  size_t word_len = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t rune_len = 1;
    size_t enc_len = 1;
    if (b != ' ' && !QSafe(b, place)) {
      rune_len = std::max<size_t>(1, base::DecodeRune(text.substr(i)).size);
      enc_len = 3 * rune_len;
    }
    if (word_len + enc_len > max_content) {
      out.append(kWordEnd).append(separator).append(kWordStart);
      word_len = 0;
    }
    AppendQ(out, text.substr(i, rune_len), place);
    word_len += enc_len;
    i += rune_len;
  }
  out.append(kWordEnd);
  return out;
}

// Names longer than this as a quoted string (escapes counted) are written as
// folded encoded words, so that no header line grows past 78 characters.
constexpr size_t kMaxQuotedName = 48;
// A name's encoded words are at most 70 characters: the first shares its line
// with "From: ".
constexpr size_t kMaxNameWordContent = 70 - kWordStart.size() - kWordEnd.size();
// The line length RFC 5322 asks header lines to keep to.
constexpr size_t kMaxHeaderLine = 78;
// Encoded words of free text: each on a line of its own within RFC 2047's 76
// characters, the first after a header name such as "Subject: ".
constexpr size_t kMaxTextWordContent = 66 - kWordStart.size() - kWordEnd.size();
// RFC 2045's limit for a line of quoted-printable text.
constexpr size_t kMaxQuotedPrintableLine = 76;

}  // namespace

std::string EncodeHeader(std::string_view text, size_t label_size) {
  if (!NeedsEncoding(text) && label_size + text.size() <= kMaxHeaderLine) return std::string(text);
  return EncodeWords(text, WordPlace::kText, "\r\n ", kMaxTextWordContent);
}

std::string EncodeQuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 2);
  size_t line = 0;  // characters on the current output line
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.append("\r\n");
      line = 0;
      ++i;
      continue;
    }
    // Blanks stay, except at the end of a line, where transports may drop
    // them.
    const bool line_end =
        i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    const bool plain = (b >= '!' && b <= '~' && b != '=') || ((b == ' ' || b == '\t') && !line_end);
    const size_t width = plain ? 1 : 3;
    // A soft line break ("=") keeps every line within 76 characters.
    if (line + width > kMaxQuotedPrintableLine - 1) {
      out.append("=\r\n");
      line = 0;
    }
    if (plain) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('=');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    line += width;
  }
  return out;
}

std::string EncodeDisplayName(std::string_view name) {
  // Control characters have no place in a name: each becomes a space.
  std::string clean(base::TrimSpace(name));
  for (char& ch : clean) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) ch = ' ';
  }
  bool printable = true;
  size_t quoted_size = clean.size();  // with a backslash before each quote and backslash
  for (const unsigned char b : clean) {
    printable = printable && b >= 0x20 && b <= 0x7e;
    if (b == '"' || b == '\\') ++quoted_size;
  }
  // A quoted string keeps commas, angle brackets and the like inside the
  // name; "=?" would still be taken for an encoded word by many readers.
  if (printable && quoted_size <= kMaxQuotedName && clean.find("=?") == std::string::npos) {
    std::string out = "\"";
    for (const char ch : clean) {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    out.push_back('"');
    return out;
  }
  return EncodeWords(clean, WordPlace::kPhrase, "\r\n ", kMaxNameWordContent);
}

std::string NormalizeBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    if (body[i] == '\n') {
      out.append("\r\n");
    } else {
      out.push_back(body[i]);
    }
  }
  return out;
}

std::string FormatDate(base::WallTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long offset_min = tm.tm_gmtoff / 60;
  const char sign = offset_min < 0 ? '-' : '+';
  const long abs_min = offset_min < 0 ? -offset_min : offset_min;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, sign, abs_min / 60, abs_min % 60);
}

std::string BuildMessage(const Config& cfg, const std::vector<std::string>& recipients,
                         std::string_view subject, std::string_view body, base::WallTime now) {
  std::string out;
  out += "From: ";
  if (!base::TrimSpace(cfg.from_name).empty()) {
    const std::string name = EncodeDisplayName(cfg.from_name);
    const size_t fold = name.rfind("\r\n");
    const size_t last_line = fold == std::string::npos ? 6 + name.size() : name.size() - fold - 2;
    const std::string addr = "<" + cfg.from + ">";
    out += name + (last_line + 1 + addr.size() > kMaxHeaderLine ? "\r\n " : " ") + addr;
  } else {
    out += cfg.from;
  }
  out += "\r\nTo: ";
  // Many recipients are folded after their commas.
  size_t line = 4;
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) {
      out += ",";
      ++line;
      // Room for the blank, the address and the comma after it.
      if (line + 1 + recipients[i].size() + 1 > kMaxHeaderLine) {
        out += "\r\n";
        line = 0;
      }
      out += " ";
      ++line;
    }
    out += recipients[i];
    line += recipients[i].size();
  }
  constexpr std::string_view kSubject = "Subject: ";
  out += "\r\n" + std::string(kSubject) + EncodeHeader(subject, kSubject.size()) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "Date: " + FormatDate(now) + "\r\n";
  out += "\r\n";
  out += EncodeQuotedPrintable(NormalizeBody(body));
  return out;
}

}  // namespace quorel::mail
