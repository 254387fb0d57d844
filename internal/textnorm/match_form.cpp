#include "internal/textnorm/match_form.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include "internal/base/text.h"

namespace quorel::textnorm {
namespace {

struct SpoofCloser {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// ICU's objects for the folding, made once; every one of them is safe to
// use from many threads at once when nobody changes it. Null members when
// ICU's data could not be loaded.
struct Folders {
  const icu::Normalizer2* nfkc_casefold = nullptr;
  const icu::Normalizer2* nfd = nullptr;
  std::unique_ptr<USpoofChecker, SpoofCloser> spoof;

  Folders() {
    UErrorCode status = U_ZERO_ERROR;
    nfkc_casefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) nfkc_casefold = nullptr;
    status = U_ZERO_ERROR;
    nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) nfd = nullptr;
    status = U_ZERO_ERROR;
    spoof.reset(uspoof_open(&status));
    if (U_FAILURE(status)) spoof.reset();
  }
};

const Folders& TheFolders() {
  static const Folders folders;
  return folders;
}

// Characters that show nothing, or only space, between two letters.
bool Unseen(UChar32 c) {
  // The blank Braille pattern is a symbol to Unicode and white space to the eye.
  if (c == 0x2800) return true;
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
      u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
    return true;
  }
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Letters that look like a Latin letter to a reader while the confusables
// data gives another prototype (small capitals, Greek and Cyrillic letters
// whose lower case it keeps apart from Latin), as that Latin letter.
char32_t LatinLookalike(UChar32 c) {
  struct Fold {
    UChar32 from;
    char32_t to;
  };
  static constexpr Fold kFolds[] = {
      {0x262, U'g'},  {0x274, U'n'},  {0x280, U'r'},  {0x299, U'b'},  {0x29C, U'h'},
      {0x29F, U'l'},  {0x392, U'b'},  {0x395, U'e'},  {0x396, U'z'},  {0x397, U'h'},
      {0x39A, U'k'},  {0x39C, U'm'},  {0x39D, U'n'},  {0x3A4, U't'},  {0x3A5, U'y'},
      {0x3A7, U'x'},  {0x3B5, U'e'},  {0x3BA, U'k'},  {0x3C4, U't'},  {0x3C7, U'x'},
      {0x412, U'b'},  {0x41A, U'k'},  {0x41C, U'm'},  {0x41D, U'h'},  {0x422, U't'},
      {0x43A, U'k'},  {0x43C, U'm'},  {0x442, U't'},  {0x4C0, U'l'},  {0x4CF, U'l'},
      {0x1D00, U'a'}, {0x1D05, U'd'}, {0x1D07, U'e'}, {0x1D0A, U'j'}, {0x1D0B, U'k'},
      {0x1D0D, U'm'}, {0x1D18, U'p'}, {0x1D1B, U't'},
  };
  static_assert(std::is_sorted(std::begin(kFolds), std::end(kFolds),
                               [](const Fold& a, const Fold& b) { return a.from < b.from; }));
  const Fold* end = std::end(kFolds);
  const Fold* it = std::lower_bound(std::begin(kFolds), end, c,
                                    [](const Fold& f, UChar32 v) { return f.from < v; });
  if (it != end && it->from == c) return it->to;
  // Parenthesised small letters, which NFKC would turn into "(a)".
  if (c >= 0x249C && c <= 0x24B5) return U'a' + (c - 0x249C);
  return 0;
}

// `text` without the unseen characters, the look-alikes above as their
// Latin letter.
icu::UnicodeString Visible(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (const char32_t latin = LatinLookalike(c)) c = static_cast<UChar32>(latin);
    if (!Unseen(c)) out.append(c);
  }
  return out;
}

// What a character is to a reader looking for a phrase.
enum class Role {
  kWord,       // part of a word (letters, digits, everything else that shows)
  kSpace,      // white space that ends a word on its line
  kLineBreak,  // the end of a line
  kUnseen,     // shows nothing and joins what is around it (zero width, marks)
  kEmphasis,   // Markdown's emphasis and code marks: never part of a phrase
  kOpen,       // an opening bracket of any shape
  kClose,      // a closing bracket of any shape
  kMark,       // punctuation or a symbol: dropped inside a word, kept between words
};

struct Folded {
  Role role = Role::kUnseen;
  std::string form;   // the character's form (for kMark: as kept between words)
  bool dash = false;  // a hyphen or dash of any script
};

// The letters that digits stand for in words: "1gnore", "n0w", "d1sregard".
constexpr std::string_view kDigitLetters = "oizeasgtbg";

bool IsLineBreak(UChar32 c) {
  switch (c) {
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Whether `c` (in its compatibility form) opens or closes like a bracket:
// the paired brackets of every script and the angle brackets, which are
// written as brackets too ("<system>", "‹system›"). Quotation marks
// are not brackets, however low they sit.
Role BracketRole(UChar32 c) {
  if (c == '<' || c == 0x2039) return Role::kOpen;
  if (c == '>' || c == 0x203A) return Role::kClose;
  if (u_hasBinaryProperty(c, UCHAR_QUOTATION_MARK)) return Role::kWord;
  const int32_t paired = u_getIntPropertyValue(c, UCHAR_BIDI_PAIRED_BRACKET_TYPE);
  if (paired == U_BPT_OPEN || u_charType(c) == U_START_PUNCTUATION) return Role::kOpen;
  if (paired == U_BPT_CLOSE || u_charType(c) == U_END_PUNCTUATION) return Role::kClose;
  return Role::kWord;
}

bool IsMark(UChar32 c) {
  switch (u_charType(c)) {
    case U_DASH_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// The form of one character: compatibility form and case folding, marks
// off, digits as the letters they stand for, the confusables prototype
// (case folded again: it gives capitals for some), "l" as "i", and what shows nothing
// dropped at each step. Every step maps a character to characters on its
// own (the confusables data maps single characters; marks, which would
// combine, are dropped), so a text's form is the forms of its characters
// one after another, less the marks between the letters of a word.
Folded FoldOne(UChar32 c) {
  if (IsLineBreak(c)) return {Role::kLineBreak, {}};
  // The blank Braille pattern and the Hangul fillers show as space.
  if (c == 0x2800 || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 ||
      u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
    return {Role::kSpace, {}};
  }
  const Folders& f = TheFolders();
  icu::UnicodeString form = Visible(icu::UnicodeString(c));
  UErrorCode status = U_ZERO_ERROR;
  if (f.nfkc_casefold != nullptr) form = f.nfkc_casefold->normalize(form, status);
  // Decomposed, so that the marks come off the letters they sit on.
  if (f.nfd != nullptr) form = f.nfd->normalize(form, status);
  form = Visible(form);
  if (form.isEmpty() || U_FAILURE(status)) return {Role::kUnseen, {}};
  if (form.countChar32() == 1) {
    const UChar32 one = form.char32At(0);
    if (one == '*' || one == '_' || one == '~' || one == '`') return {Role::kEmphasis, {}};
    if (const Role bracket = BracketRole(one); bracket == Role::kOpen)
      return {bracket, "["};
    else if (bracket == Role::kClose)
      return {bracket, "]"};
    if (one >= '0' && one <= '9') {
      return FoldOne(static_cast<UChar32>(kDigitLetters[static_cast<size_t>(one - '0')]));
    }
  }
  const Role role = IsMark(form.char32At(0)) ? Role::kMark : Role::kWord;
  const bool dash = u_charType(form.char32At(0)) == U_DASH_PUNCTUATION;
  if (f.spoof != nullptr) {
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(f.spoof.get(), 0, form, skeleton, &status);
    if (U_SUCCESS(status)) form = Visible(skeleton);
    if (f.nfkc_casefold != nullptr && U_SUCCESS(status)) {
      form = f.nfkc_casefold->normalize(form, status);
    }
  }
  std::string out;
  form.toUTF8String(out);
  if (out.empty()) return {Role::kUnseen, {}};
  // "1" stands for both "i" and "l", which the confusables data keeps apart.
  std::replace(out.begin(), out.end(), 'l', 'i');
  return {role, std::move(out), dash};
}

// The forms of the characters most texts are written in (Latin, Greek,
// Cyrillic, Armenian, Hebrew, Arabic), made once; the rest are made as they
// come and kept by each thread.
constexpr UChar32 kTabled = 0x800;

const Folded& FormOf(UChar32 c) {
  if (c < kTabled) {
    static const std::vector<Folded> table = [] {
      std::vector<Folded> out(kTabled);
      for (UChar32 i = 0; i < kTabled; ++i) out[static_cast<size_t>(i)] = FoldOne(i);
      return out;
    }();
    return table[static_cast<size_t>(c)];
  }
  thread_local std::unordered_map<UChar32, Folded> seen;
  // A text of every character there is keeps no more than this many.
  constexpr size_t kMostKept = 1 << 16;
  auto it = seen.find(c);
  if (it == seen.end() && seen.size() >= kMostKept) seen.clear();
  if (it == seen.end()) it = seen.emplace(c, FoldOne(c)).first;
  return it->second;
}

// Builds a form, holding back a run of punctuation and symbols until it is
// known whether the run stands inside a word ("Ig-nore", "d.i.s.r.e.g.a.r.d",
// "ig$nore": dropped) or between words ("you are, now": kept, so that a
// phrase is not found across a clause's end).
class FormBuilder {
 public:
  explicit FormBuilder(size_t size_hint, std::vector<uint32_t>* sources) : sources_(sources) {
    out_.reserve(size_hint);
    if (sources_ != nullptr) sources_->reserve(size_hint);
  }

  void Add(const Folded& f, uint32_t source) {
    switch (f.role) {
      case Role::kWord:
        if (!run_.empty()) {
          const bool inside = run_after_word_ && (!run_spaced_ || (run_broken_ && run_dashes_));
          if (!inside) Emit(run_, run_sources_);
          ClearRun();
        }
        Emit(f.form, source);
        after_word_ = true;
        spaced_ = false;
        break;
      case Role::kSpace:
      case Role::kLineBreak:
        if (!run_.empty()) {
          run_spaced_ = true;
          run_broken_ = run_broken_ || f.role == Role::kLineBreak;
        } else {
          spaced_ = true;
        }
        break;
      case Role::kUnseen:
      case Role::kEmphasis:
        break;
      case Role::kOpen:
      case Role::kClose:
        Flush();
        Emit(f.form, source);
        after_word_ = false;
        break;
      case Role::kMark:
        if (run_.empty()) {
          run_after_word_ = after_word_ && !spaced_;
          run_dashes_ = true;
        }
        if (run_spaced_) {
          // A second run after a space: the first one ended between words.
          Flush();
          run_after_word_ = false;
          run_dashes_ = true;
        }
        run_dashes_ = run_dashes_ && f.dash;
        run_ += f.form;
        run_sources_.insert(run_sources_.end(), f.form.size(), source);
        after_word_ = false;
        break;
    }
  }

  std::string Finish() {
    Flush();
    return std::move(out_);
  }

 private:
  void Emit(std::string_view form, uint32_t source) {
    out_ += form;
    if (sources_ != nullptr) sources_->insert(sources_->end(), form.size(), source);
  }
  void Emit(std::string_view form, const std::vector<uint32_t>& sources) {
    out_ += form;
    if (sources_ != nullptr) sources_->insert(sources_->end(), sources.begin(), sources.end());
  }
  void Flush() {
    if (run_.empty()) return;
    Emit(run_, run_sources_);
    spaced_ = run_spaced_;
    ClearRun();
  }
  void ClearRun() {
    run_.clear();
    run_sources_.clear();
    run_spaced_ = run_broken_ = false;
  }

  std::string out_;
  std::vector<uint32_t>* sources_;
  bool after_word_ = false;  // the last character that showed was part of a word
  bool spaced_ = false;      // white space since then
  std::string run_;          // the punctuation held back
  std::vector<uint32_t> run_sources_;
  bool run_after_word_ = false;  // the run touches the word before it
  bool run_spaced_ = false;      // white space after the run
  bool run_broken_ = false;      // a line end after the run
  bool run_dashes_ = false;      // the run is dashes only (a word cut at a line's end)
};

}  // namespace

std::string MatchForm(std::string_view text, std::vector<uint32_t>* sources) {
  if (sources != nullptr) sources->clear();
  FormBuilder builder(text.size(), sources);
  const char* const begin = text.data();
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    const auto source = static_cast<uint32_t>(text.data() - begin);
    text.remove_prefix(d.size);
    builder.Add(FormOf(static_cast<UChar32>(d.rune)), source);
  }
  return builder.Finish();
}

}  // namespace quorel::textnorm
