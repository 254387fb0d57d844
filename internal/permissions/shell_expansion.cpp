#include "internal/permissions/shell_expansion.h"

#include <cstdint>
#include <string_view>

namespace quorel::permissions {
namespace {

// Deeper `${x:-${y:-…}}` nesting is asked: it keeps the recursion bounded.
constexpr int kMaxNesting = 16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameStart(char c) { return IsAlpha(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsSpecialParameter(char c) {
  return std::string_view("@*#?-$!0").find(c) != std::string_view::npos;
}

// Whether a `$` followed by `next` starts an expansion or a quoted string.
bool StartsExpansion(char next) {
  return next == '\'' || next == '"' || next == '{' || next == '(' || next == '[' ||
         IsNameStart(next) || IsDigit(next) || (next != '\0' && IsSpecialParameter(next));
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character of a decoded `$'…'` string that is plainly data: no quote,
// expansion, glob, operator, escape or control character.
bool SafeDecodedByte(uint32_t c) {
  if (c >= 0x80) return c <= 0xff;  // a byte of non-ASCII text
  if (IsDigit(static_cast<char>(c)) || IsAlpha(static_cast<char>(c))) return true;
  return c != 0 &&
         std::string_view(" \t\n._-+=/:,@%^").find(static_cast<char>(c)) != std::string_view::npos;
}

// Where a `$` stands: what `$"` and `'` mean there.
enum class Quoting {
  kNone,         // unquoted
  kDouble,       // inside "…": `$"` is a `$` before the closing quote
  kDoubleBrace,  // the word of a ${…} inside "…": `'` keeps its meaning for
                 // bash's parser but quotes nothing, so it is asked
};

// A recursive descent over the command in one pass: every function starts at
// `pos_` and leaves it after what it read, returning false when the text needs
// approval (and then the scan stops).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Safe() { return Unquoted(/*in_brace=*/false); }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  // Unquoted text; with `in_brace`, the word of an unquoted ${…} up to and
  // including its closing brace.
  bool Unquoted(bool in_brace) {
    // In the current word: an unquoted `$` that starts nothing, an unquoted `{`.
    bool lone_dollar = false;
    bool open_brace = false;
    while (!AtEnd()) {
      const char c = text_[pos_];
      if (!in_brace) {
        if (c == ' ' || c == '\t' || c == '\n') {
          lone_dollar = open_brace = false;
        } else if (c == '$' && !StartsExpansion(Peek(1))) {
          lone_dollar = true;
        } else if (c == '{') {
          open_brace = true;
        }
        // Brace expansion comes first and joins its pieces into text that the
        // other expansions then read: `{$,}{a@P}` becomes `${a@P}`.
        if (lone_dollar && open_brace) return false;
      }
      switch (c) {
        case '\\':
          pos_ += 2;  // the next character is literal
          break;
        case '\'': {
          const size_t close = text_.find('\'', pos_ + 1);
          if (close == std::string_view::npos) return false;
          pos_ = close + 1;
          break;
        }
        case '"':
          ++pos_;
          if (!DoubleQuoted(Quoting::kDouble)) return false;
          break;
        case '$':
          if (!Dollar(Quoting::kNone)) return false;
          break;
        case '`':
          return false;
        case '{':
          // Bash counts braces inside a ${…} word; this screen does not.
          if (in_brace) return false;
          ++pos_;
          break;
        case '}':
          ++pos_;
          if (in_brace) return true;
          break;
        default:
          ++pos_;
      }
    }
    return !in_brace;
  }

  // After an opening double quote, up to and including the closing one.
  // `quoting` is kDoubleBrace for a quoted string inside the word of a ${…}
  // that stands inside double quotes.
  bool DoubleQuoted(Quoting quoting) {
    while (!AtEnd()) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
      } else if (c == '"') {
        ++pos_;
        return true;
      } else if (c == '$') {
        if (!Dollar(quoting)) return false;
      } else if (c == '`') {
        return false;
      } else {
        ++pos_;
      }
    }
    return false;
  }

  // At a `$`.
  bool Dollar(Quoting quoting) {
    const char next = Peek(1);
    if (next == '\'') {
      // An ANSI-C string. Inside double quotes bash reads `$'` literally
      // except within ${…}; decoding it anyway is the stricter reading, as
      // any quote, `$` or backquote in it is asked.
      ++pos_;
      return AnsiC();
    }
    if (next == '"') {
      if (quoting == Quoting::kDouble) {
        ++pos_;  // "…$": the quote closes the string
        return true;
      }
      return false;  // a locale string, translated, then expanded
    }
    if (next == '{') {
      pos_ += 2;
      return Brace(quoting != Quoting::kNone);
    }
    if (next == '(' || next == '[') return false;
    if (!StartsExpansion(next)) {
      ++pos_;  // a `$` that starts nothing is a `$`
      return true;
    }
    if (IsNameStart(next)) {
      pos_ += 2;
      while (IsNameChar(Peek())) ++pos_;
      return true;
    }
    pos_ += 2;  // a position or a special parameter
    return true;
  }

  // After `${`, up to and including the closing brace.
  bool Brace(bool in_double) {
    if (++depth_ > kMaxNesting) return false;
    const bool ok = BraceBody(in_double);
    --depth_;
    return ok;
  }

  // A name, a position or a special parameter.
  bool Parameter() {
    const char c = Peek();
    if (IsNameStart(c)) {
      while (IsNameChar(Peek())) ++pos_;
      return true;
    }
    if (IsDigit(c)) {
      while (IsDigit(Peek())) ++pos_;
      return true;
    }
    if (c != '\0' && IsSpecialParameter(c)) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool BraceBody(bool in_double) {
    if (Peek() == '#') {
      if (Peek(1) == '}') {  // ${#}
        pos_ += 2;
        return true;
      }
      ++pos_;  // ${#name}: the length, and nothing else
      if (!Parameter() || Peek() != '}') return false;
      ++pos_;
      return true;
    }
    // ${!x}, ${!x@}, ${!x*}: indirection and name listings.
    if (Peek() == '!') return false;
    if (!Parameter()) return false;
    const char op = Peek();
    switch (op) {
      case '}':
        ++pos_;
        return true;
      case ':': {
        const char second = Peek(1);
        if (second == '-' || second == '+' || second == '?') {
          pos_ += 2;
          return BraceWord(in_double);
        }
        if (second == '=') return false;
        ++pos_;
        return Substring();
      }
      case '-':
      case '+':
      case '?':
        ++pos_;
        return BraceWord(in_double);
      case '#':
      case '%':
      case '^':
      case ',':
        ++pos_;
        if (Peek() == op) ++pos_;
        return BraceWord(in_double);
      case '/':
        ++pos_;
        if (Peek() == '/' || Peek() == '#' || Peek() == '%') ++pos_;
        return BraceWord(in_double);
      default:
        // `=` assigns, `@` transforms (`@P` expands a prompt, running its
        // command substitutions), `[` subscripts arithmetically; anything
        // else is not a form this screen knows.
        return false;
    }
  }

  // The offset and length of ${x:offset:length}: arithmetic, which evaluates
  // the values of the variables it names (and their subscripts), so only
  // literal numbers pass.
  bool Substring() {
    while (!AtEnd()) {
      const char c = text_[pos_++];
      if (c == '}') return true;
      if (!IsDigit(c) && c != ' ' && c != '\t' && c != '-' && c != '+' && c != ':') return false;
    }
    return false;
  }

  // The word of a ${…} operator, up to and including the closing brace.
  bool BraceWord(bool in_double) {
    if (!in_double) return Unquoted(/*in_brace=*/true);
    while (!AtEnd()) {
      const char c = text_[pos_];
      switch (c) {
        case '\\':
          pos_ += 2;
          break;
        case '"':
          ++pos_;
          if (!DoubleQuoted(Quoting::kDoubleBrace)) return false;
          break;
        case '$':
          if (!Dollar(Quoting::kDoubleBrace)) return false;
          break;
        case '}':
          ++pos_;
          return true;
        case '\'':
        case '`':
        case '{':
          return false;
        default:
          ++pos_;
      }
    }
    return false;
  }

  // After the `'` of `$'`, up to and including the closing quote: every
  // decoded character must be plain data.
  bool AnsiC() {
    ++pos_;
    while (!AtEnd()) {
      const char c = text_[pos_];
      if (c == '\'') {
        ++pos_;
        return true;
      }
      if (c != '\\') {
        if (!SafeDecodedByte(static_cast<unsigned char>(c))) return false;
        ++pos_;
        continue;
      }
      if (!Escape()) return false;
    }
    return false;
  }

  // At a backslash inside $'…': decodes one escape as bash does and tells
  // whether its character is plain data.
  bool Escape() {
    const char e = Peek(1);
    pos_ += 2;
    switch (e) {
      case 'n':
      case 't':
        return true;
      case 'x':
        return Hex(2);
      case 'u':
        return Hex(4);
      case 'U':
        return Hex(8);
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      // One to three octal digits, kept to a byte.
      uint32_t value = static_cast<uint32_t>(e - '0');
      for (int more = 0; more < 2 && Peek() >= '0' && Peek() <= '7'; ++more) {
        value = value * 8 + static_cast<uint32_t>(Peek() - '0');
        ++pos_;
      }
      return SafeDecodedByte(value & 0xff);
    }
    // \a \b \e \E \f \r \v \c (control characters), \\ \' \" \? (quotes and
    // a glob character), and unknown escapes (kept with their backslash).
    return false;
  }

  // Up to `max_digits` hex digits after \x, \u or \U; none leaves the
  // backslash in the text.
  bool Hex(int max_digits) {
    uint32_t value = 0;
    int digits = 0;
    while (digits < max_digits && HexValue(Peek()) >= 0) {
      value = value * 16 + static_cast<uint32_t>(HexValue(Peek()));
      ++pos_;
      ++digits;
    }
    if (digits == 0) return false;
    if (max_digits == 2) return SafeDecodedByte(value);
    // A code point beyond ASCII becomes its UTF-8 bytes, or, where the locale
    // has no such character, the escape's own text with its backslash.
    return value < 0x80 && SafeDecodedByte(value);
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

bool ExpansionNeedsApproval(std::string_view command) { return !Scanner(command).Safe(); }

}  // namespace quorel::permissions
