/*
 * Reduces Go source to a list of short declaration lines: the package, functions, methods and
 * types. Lex first cuts the text into tokens and adds the semicolons Go implies at line ends;
 * DeclReader then walks the tokens with a single cursor, rendering parameter lists and skipping
 * bodies, imports, constants and variables. The tokens are views into the source, so it must
 * outlive them, while the resulting lines own their text. Anything the reader cannot follow makes
 * the whole result nullopt, never a partial list.
 */
#include "internal/tools/files/go_decls.h"

#include <array>
#include <utility>

namespace quorel::tools {
namespace {

constexpr std::string_view kEllipsis = "…";
// Counted in bytes, not characters, and without the ellipsis that marks a cut.
constexpr size_t kMaxParams = 60;

// ---- Tokens ----

enum class Kind { kIdent, kLiteral, kOp, kSemi, kEof };

// Keywords are kIdent like any name, so the reader tells them apart by text. An inserted semicolon
// has the text of a line feed and a written one has ";", which is why only the kind is tested for
// kSemi.
struct Token {
  Kind kind;
  std::string_view text;
};

// Bytes from 0x80 up count as letters, which keeps UTF-8 names whole without decoding them. The
// parameter is unsigned because a signed char would make those bytes negative and fail the test.
bool IsLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Splits Go source into tokens, inserting the semicolons the language
// inserts at line ends. False for text no Go lexer would accept.
bool Lex(std::string_view src, std::vector<Token>& out) {
  // The first match wins, so a longer operator must stand before its own prefixes: with "<<" ahead
  // of "<<=", the latter would split in two.
  static constexpr std::array<std::string_view, 28> kOps = {
      "...", "<<=", ">>=", "&^=", "<-", "++", "--", "&&", "||", "==", "!=", "<=", ">=", "<<",
      ">>",  "&^",  "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", ":=", "~",  "!",  "."};
  size_t i = 0;
  bool semi = false;  // a line end here ends a statement
  auto push = [&](Kind kind, size_t start, size_t end, bool semi_after) {
    out.push_back({kind, src.substr(start, end - start)});
    semi = semi_after;
  };
  while (true) {
    if (i >= src.size()) {
      // The end of the text acts like a line end, so a last line without a line feed still closes
      // its statement. The kEof after it is what the reader's lookahead rests on.
      if (semi) out.push_back({Kind::kSemi, "\n"});
      out.push_back({Kind::kEof, ""});
      return true;
    }
    unsigned char c = src[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\n') {
      if (semi) out.push_back({Kind::kSemi, "\n"});
      semi = false;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      // Stops on the line feed rather than past it, so that the branch above still inserts the
      // semicolon after "x // note".
      size_t end = src.find('\n', i);
      i = end == std::string_view::npos ? src.size() : end;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      size_t end = src.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      // As in Go, a block comment that spans lines acts like a line end, and one within a line
      // acts like a space and leaves semi as it was.
      if (semi && src.substr(i, end - i).find('\n') != std::string_view::npos) {
        out.push_back({Kind::kSemi, "\n"});
        semi = false;
      }
      i = end + 2;
      continue;
    }
    size_t start = i;
    if (IsLetter(c)) {
      while (i < src.size() && (IsLetter(src[i]) || IsDigit(src[i]))) ++i;
      std::string_view word = src.substr(start, i - start);
      static constexpr std::array<std::string_view, 25> kKeywords = {
          "break",  "case",        "chan", "const",   "continue", "default", "defer",
          "else",   "fallthrough", "for",  "func",    "go",       "goto",    "if",
          "import", "interface",   "map",  "package", "range",    "return",  "select",
          "struct", "switch",      "type", "var"};
      bool keyword = false;
      for (std::string_view k : kKeywords) keyword = keyword || k == word;
      // Names and these four keywords can end a statement. After others, such as func or type, a
      // line end inserts nothing.
      bool ends = !keyword || word == "break" || word == "continue" || word == "fallthrough" ||
                  word == "return";
      push(Kind::kIdent, start, i, ends);
      continue;
    }
    if (IsDigit(c) || (c == '.' && i + 1 < src.size() && IsDigit(src[i + 1]))) {
      // A sign belongs to the number only after its exponent letter, which is p in hex because e
      // is a digit there: 1e+5 is one token, but 0x1e+5 is 0x1e, + and 5.
      bool hex = c == '0' && i + 1 < src.size() && (src[i + 1] == 'x' || src[i + 1] == 'X');
      ++i;
      while (i < src.size()) {
        unsigned char d = src[i];
        if (IsLetter(d) || IsDigit(d) || d == '.') {
          ++i;
        } else if ((d == '+' || d == '-') && ((!hex && (src[i - 1] == 'e' || src[i - 1] == 'E')) ||
                                              (hex && (src[i - 1] == 'p' || src[i - 1] == 'P')))) {
          ++i;
        } else {
          break;
        }
      }
      push(Kind::kLiteral, start, i, true);
      continue;
    }
    if (c == '"' || c == '\'') {
      ++i;
      while (i < src.size() && src[i] != c) {
        if (src[i] == '\n') return false;
        if (src[i] == '\\') ++i;
        ++i;
      }
      // A backslash skips two bytes, so at the end of the text i can pass src.size(); hence the
      // test is not for equality.
      if (i >= src.size()) return false;
      ++i;
      push(Kind::kLiteral, start, i, true);
      continue;
    }
    if (c == '`') {
      size_t end = src.find('`', i + 1);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      push(Kind::kLiteral, start, i, true);
      continue;
    }
    std::string_view op;
    for (std::string_view candidate : kOps) {
      if (src.substr(i).starts_with(candidate)) {
        op = candidate;
        break;
      }
    }
    // An operator not in the table becomes a token of one byte, so brackets, commas and stars all
    // arrive here.
    if (op.empty()) op = src.substr(i, 1);
    i += op.size();
    bool ends = op == ")" || op == "]" || op == "}" || op == "++" || op == "--";
    push(op == ";" ? Kind::kSemi : Kind::kOp, start, i, ends);
  }
}

// ---- Declarations ----

struct Rendered {
  std::string text;
  bool plain_ident = false;  // a lone identifier (a name, in a parameter list)
};

// A recursive-descent reader without backtracking: a method that succeeds leaves pos_ after what
// it read, and a failure is passed up until Read gives up. The token list must end in kEof, as Lex
// leaves it, since Peek relies on a last element. Read moves out_ away, so an object serves one
// call.
class DeclReader {
 public:
  explicit DeclReader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::optional<std::vector<std::string>> Read() {
    SkipSemis();
    if (!IsIdent("package")) return std::nullopt;
    ++pos_;
    if (Peek().kind != Kind::kIdent) return std::nullopt;
    out_.push_back("package " + std::string(Peek().text));
    ++pos_;
    while (true) {
      SkipSemis();
      const Token& t = Peek();
      if (t.kind == Kind::kEof) return std::move(out_);
      if (t.kind != Kind::kIdent) return std::nullopt;
      ++pos_;
      bool ok = false;
      if (t.text == "import" || t.text == "const" || t.text == "var") {
        ok = SkipToSemi();
      } else if (t.text == "func") {
        ok = ReadFunc();
      } else if (t.text == "type") {
        ok = ReadTypeDecl();
      }
      // One unreadable declaration discards the lines gathered so far as well.
      if (!ok) return std::nullopt;
    }
  }

 private:
  const Token& Peek(size_t ahead = 0) const {
    // Clamped to the last token, so looking beyond the end yields kEof and callers need no bounds
    // check.
    size_t at = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[at];
  }
  bool IsOp(std::string_view op, size_t ahead = 0) const {
    return Peek(ahead).kind == Kind::kOp && Peek(ahead).text == op;
  }
  bool IsIdent(std::string_view word, size_t ahead = 0) const {
    return Peek(ahead).kind == Kind::kIdent && Peek(ahead).text == word;
  }
  void SkipSemis() {
    while (Peek().kind == Kind::kSemi) ++pos_;
  }
  static bool Opens(const Token& t) {
    return t.kind == Kind::kOp && (t.text == "(" || t.text == "[" || t.text == "{");
  }
  static bool Closes(const Token& t) {
    return t.kind == Kind::kOp && (t.text == ")" || t.text == "]" || t.text == "}");
  }

  // The index of the token that closes the bracket at `from`; 0 when none.
  size_t MatchingClose(size_t from) const {
    // The three bracket kinds share one depth and are not told apart. Index 0 can mean none
    // because a closing token always comes after its opening one, at index 1 or later.
    int depth = 0;
    for (size_t i = from; i < tokens_.size(); ++i) {
      if (Opens(tokens_[i])) ++depth;
      if (Closes(tokens_[i]) && --depth == 0) return i;
      if (tokens_[i].kind == Kind::kEof) return 0;
    }
    return 0;
  }
  bool SkipBalanced() {
    size_t close = MatchingClose(pos_);
    if (close == 0) return false;
    pos_ = close + 1;
    return true;
  }
  // Skips to the end of the declaration: a semicolon outside brackets, or
  // (inside a group) the group's closing parenthesis, which is left unread.
  bool SkipToSemi() {
    int depth = 0;
    while (true) {
      const Token& t = Peek();
      if (t.kind == Kind::kEof) return depth == 0;
      // Tested before the depth is changed, so a closing bracket at depth 0 stops the scan and
      // depth never goes negative. In "var f = func() { a; b }" the inner semicolon is at depth 1
      // and is passed over. In "type ( A int )" the scan for A stops at the parenthesis, which
      // ReadTypeDecl then consumes.
      if (depth == 0 && (t.kind == Kind::kSemi || Closes(t))) return true;
      if (Opens(t)) ++depth;
      if (Closes(t)) --depth;
      ++pos_;
    }
  }

  static bool StartsType(const Token& t) {
    if (t.kind == Kind::kIdent) return true;
    return t.kind == Kind::kOp &&
           (t.text == "*" || t.text == "[" || t.text == "(" || t.text == "<-" || t.text == "...");
  }

  // Reads one type and returns its shortened text, or nullopt when none starts here. Parts that
  // are not shown are still read, to move the cursor past them: map[string][]int becomes
  // map[string][…]int, and a channel becomes just the ellipsis.
  std::optional<Rendered> Type() {
    const Token& t = Peek();
    if (t.kind == Kind::kIdent) {
      if (t.text == "func") {
        ++pos_;
        if (!IsOp("(") || !SkipBalanced()) return std::nullopt;
        if (IsOp("(")) {
          if (!SkipBalanced()) return std::nullopt;
        } else if (StartsType(Peek()) && !IsOp("...")) {
          if (!Type()) return std::nullopt;
        }
        return Rendered{"func(" + std::string(kEllipsis) + ")"};
      }
      if (t.text == "struct" || t.text == "interface") {
        bool is_struct = t.text == "struct";
        ++pos_;
        if (!IsOp("{") || !SkipBalanced()) return std::nullopt;
        return Rendered{is_struct ? "struct{" + std::string(kEllipsis) + "}" : "interface{}"};
      }
      if (t.text == "map") {
        ++pos_;
        if (!IsOp("[")) return std::nullopt;
        ++pos_;
        std::optional<Rendered> key = Type();
        if (!key || !IsOp("]")) return std::nullopt;
        ++pos_;
        std::optional<Rendered> value = Type();
        if (!value) return std::nullopt;
        return Rendered{"map[" + key->text + "]" + value->text};
      }
      if (t.text == "chan") {
        ++pos_;
        if (IsOp("<-")) ++pos_;
        if (!Type()) return std::nullopt;
        return Rendered{std::string(kEllipsis)};
      }
      // Set for a bare word, which may turn out to be a parameter name. A qualified name or a
      // generic instance cannot be one, so both clear it below.
      Rendered name{std::string(t.text), true};
      ++pos_;
      if (IsOp(".") && Peek(1).kind == Kind::kIdent) {
        name.text += "." + std::string(Peek(1).text);
        name.plain_ident = false;
        pos_ += 2;
      }
      if (IsOp("[")) {
        // A generic instance, unless a type follows the brackets: then the
        // name is a parameter's and the brackets begin its array type.
        size_t close = MatchingClose(pos_);
        if (close == 0) return std::nullopt;
        // In "a []int" the token after the brackets is int, so a stays a plain name and the
        // brackets are left for the next Type call. In "List[int]," a comma follows, so the
        // brackets are type arguments. The index close + 1 is valid because kEof comes after any
        // bracket.
        const Token& after = tokens_[close + 1];
        if (!StartsType(after) || (after.kind == Kind::kOp && after.text == "(")) {
          ++pos_;
          std::vector<std::string> args;
          while (!IsOp("]")) {
            std::optional<Rendered> arg = Type();
            if (!arg) return std::nullopt;
            args.push_back(std::move(arg->text));
            if (IsOp(",")) {
              ++pos_;
            } else if (!IsOp("]")) {
              return std::nullopt;
            }
          }
          ++pos_;
          if (args.empty()) return std::nullopt;
          name.text += args.size() == 1 ? "[" + args[0] + "]" : "[" + std::string(kEllipsis) + "]";
          name.plain_ident = false;
        }
      }
      return name;
    }
    if (IsOp("*")) {
      ++pos_;
      std::optional<Rendered> inner = Type();
      if (!inner) return std::nullopt;
      return Rendered{"*" + inner->text};
    }
    if (IsOp("(")) {
      ++pos_;
      std::optional<Rendered> inner = Type();
      if (!inner || !IsOp(")")) return std::nullopt;
      ++pos_;
      return Rendered{"(" + inner->text + ")"};
    }
    if (IsOp("...")) {
      ++pos_;
      std::optional<Rendered> inner = Type();
      if (!inner) return std::nullopt;
      return Rendered{std::string(kEllipsis) + inner->text};
    }
    if (IsOp("[")) {
      size_t close = MatchingClose(pos_);
      if (close == 0) return std::nullopt;
      std::string length;
      size_t inside = close - pos_ - 1;
      // Only a name, a qualified name or "..." is kept as the length: [N]int stays as it is, while
      // [4]int and [2*N]int both become […]int. A "..." is written as two ellipses, which sets it
      // apart from a slice.
      const Token& first = Peek(1);
      if (inside == 0) {
        length = kEllipsis;  // a slice has no length
      } else if (inside == 1 && first.kind == Kind::kIdent) {
        length = first.text;
      } else if (inside == 1 && first.kind == Kind::kOp && first.text == "...") {
        length = std::string(kEllipsis) + std::string(kEllipsis);
      } else if (inside == 3 && first.kind == Kind::kIdent && IsOp(".", 2) &&
                 Peek(3).kind == Kind::kIdent) {
        length = std::string(first.text) + "." + std::string(Peek(3).text);
      } else {
        length = kEllipsis;
      }
      pos_ = close + 1;
      std::optional<Rendered> elem = Type();
      if (!elem) return std::nullopt;
      return Rendered{"[" + length + "]" + elem->text};
    }
    if (IsOp("<-")) {
      ++pos_;
      if (!IsIdent("chan")) return std::nullopt;
      ++pos_;
      if (!Type()) return std::nullopt;
      return Rendered{std::string(kEllipsis)};
    }
    return std::nullopt;
  }

  struct Field {
    std::vector<std::string> names;
    std::string type;
  };

  // A parenthesised parameter list, the current token being "(".
  std::optional<std::vector<Field>> Params() {
    // Entries are collected first because only the whole list shows whether a lone identifier is a
    // name or a type. In (a, b int) the a has no type of its own, but the named b makes the list a
    // named one, giving one field with names a and b. In (int, string) nothing is named, so each
    // entry is a type.
    ++pos_;
    struct Entry {
      std::optional<std::string> name;
      Rendered type;
    };
    std::vector<Entry> entries;
    while (true) {
      SkipSemis();
      if (IsOp(")")) {
        ++pos_;
        break;
      }
      std::optional<Rendered> first = Type();
      if (!first) return std::nullopt;
      Entry entry;
      // A comma, parenthesis or semicolon ends the entry. Anything else must be the type of the
      // name just read, so that first part has to be a bare identifier.
      if (!IsOp(",") && !IsOp(")") && Peek().kind != Kind::kSemi) {
        if (!first->plain_ident) return std::nullopt;
        std::optional<Rendered> type = Type();
        if (!type) return std::nullopt;
        entry.name = std::move(first->text);
        entry.type = std::move(*type);
      } else {
        entry.type = std::move(*first);
      }
      entries.push_back(std::move(entry));
      if (IsOp(",")) ++pos_;
    }

    std::vector<Field> fields;
    bool named = false;
    for (const Entry& entry : entries) named = named || entry.name.has_value();
    if (!named) {
      for (Entry& entry : entries) fields.push_back({{}, std::move(entry.type.text)});
      return fields;
    }
    // Names without a type share the type of the next named entry: a, b int.
    std::vector<std::string> pending;
    for (Entry& entry : entries) {
      if (!entry.name) {
        // In a named list a lone entry must be a name, so (a int, *T) fails here, and (a int, b)
        // fails after the loop because b never receives a type.
        if (!entry.type.plain_ident) return std::nullopt;
        pending.push_back(std::move(entry.type.text));
        continue;
      }
      pending.push_back(std::move(*entry.name));
      fields.push_back({std::move(pending), std::move(entry.type.text)});
      pending.clear();
    }
    if (!pending.empty()) return std::nullopt;
    return fields;
  }

  static std::string ParamsText(const std::vector<Field>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ", ";
      for (size_t k = 0; k < fields[i].names.size(); ++k) {
        if (k > 0) out += ", ";
        out += fields[i].names[k];
      }
      if (!fields[i].names.empty()) out += ' ';
      out += fields[i].type;
    }
    if (out.size() > kMaxParams) {
      out.resize(kMaxParams);
      out += kEllipsis;
    }
    return out;
  }

  // Starts just after the word func. Of a receiver only the type is kept, and type parameters,
  // results and body are skipped: "func (s *Set[T]) Add(v T) bool {...}" gives "func (*Set[T])
  // Add(v T)".
  bool ReadFunc() {
    std::string receiver;
    bool method = false;
    if (IsOp("(")) {
      std::optional<std::vector<Field>> recv = Params();
      if (!recv) return false;
      method = true;
      if (!recv->empty()) receiver = (*recv)[0].type;
    }
    if (Peek().kind != Kind::kIdent) return false;
    std::string name(Peek().text);
    ++pos_;
    if (IsOp("[") && !SkipBalanced()) return false;
    if (!IsOp("(")) return false;
    std::optional<std::vector<Field>> params = Params();
    if (!params) return false;
    if (method) {
      out_.push_back("func (" + receiver + ") " + name + "(" + ParamsText(*params) + ")");
    } else {
      out_.push_back("func " + name + "(" + ParamsText(*params) + ")");
    }
    return SkipToSemi();
  }

  // Whether the brackets after a type's name hold type parameters rather
  // than an array length (the language's own rule for the ambiguous forms).
  bool TypeParamsFollow() const {
    // An empty pair, as in []int, and a single token, as in [N]int, are array or slice brackets. A
    // name followed by another identifier, as in [T any], begins type parameters.
    size_t close = MatchingClose(pos_);
    if (close == 0 || close == pos_ + 1) return false;
    const Token& first = Peek(1);
    const Token& second = Peek(2);
    if (first.kind != Kind::kIdent || pos_ + 2 == close) return false;
    if (second.kind == Kind::kIdent) return true;
    if (second.kind != Kind::kOp) return false;
    if (second.text == "[" || second.text == "~" || second.text == "," || second.text == "(") {
      return true;
    }
    if (second.text == "*") {
      // [P *C] is an array length; [P *C, Q any] is a parameter list.
      int depth = 0;
      // Starting after the opening bracket makes depth 0 the list's own level, so commas inside
      // nested brackets do not count.
      for (size_t i = pos_ + 1; i < close; ++i) {
        if (Opens(tokens_[i])) ++depth;
        if (Closes(tokens_[i])) --depth;
        if (depth == 0 && tokens_[i].kind == Kind::kOp && tokens_[i].text == ",") return true;
      }
    }
    return false;
  }

  bool ReadTypeSpec() {
    if (Peek().kind != Kind::kIdent) return false;
    std::string name(Peek().text);
    ++pos_;
    // Type parameters must be passed to reach the word that decides the label: "type S[T any]
    // struct" gives "struct S". Array brackets stay unread, so "type A [4]struct{...}" gives "type
    // A", and SkipToSemi passes the rest.
    if (IsOp("[") && TypeParamsFollow() && !SkipBalanced()) return false;
    if (IsOp("=")) ++pos_;
    if (IsIdent("struct")) {
      out_.push_back("struct " + name);
    } else if (IsIdent("interface")) {
      out_.push_back("interface " + name);
    } else {
      out_.push_back("type " + name);
    }
    return SkipToSemi();
  }

  bool ReadTypeDecl() {
    // A group gives one line per type, with no trace of the grouping. The loop always ends: each
    // spec consumes at least its name, and kEof before the closing parenthesis fails in
    // ReadTypeSpec.
    if (!IsOp("(")) return ReadTypeSpec();
    ++pos_;
    while (true) {
      SkipSemis();
      if (IsOp(")")) {
        ++pos_;
        return true;
      }
      if (!ReadTypeSpec()) return false;
    }
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  std::vector<std::string> out_;
};

}  // namespace

// The tokens live only during this call and the lines are copies, so src is not needed afterwards.
// Nullopt covers both text that does not split into tokens and declarations that cannot be read.
std::optional<std::vector<std::string>> GoDeclarationSignatures(std::string_view src) {
  std::vector<Token> tokens;
  if (!Lex(src, tokens)) return std::nullopt;
  return DeclReader(std::move(tokens)).Read();
}

}  // namespace quorel::tools
