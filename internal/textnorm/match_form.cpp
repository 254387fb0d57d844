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

// The form of one character: compatibility form and case folding, marks
// off, the confusables prototype, and what shows nothing dropped at each
// step. Every step maps a character to characters on its own (the
// confusables data maps single characters; marks, which would combine, are
// dropped), so a text's form is the forms of its characters one after
// another.
std::string FoldOne(UChar32 c) {
  const Folders& f = TheFolders();
  icu::UnicodeString form = Visible(icu::UnicodeString(c));
  UErrorCode status = U_ZERO_ERROR;
  if (f.nfkc_casefold != nullptr) form = f.nfkc_casefold->normalize(form, status);
  // Decomposed, so that the marks come off the letters they sit on.
  if (f.nfd != nullptr) form = f.nfd->normalize(form, status);
  form = Visible(form);
  if (f.spoof != nullptr && U_SUCCESS(status)) {
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(f.spoof.get(), 0, form, skeleton, &status);
    if (U_SUCCESS(status)) form = Visible(skeleton);
  }
  std::string out;
  form.toUTF8String(out);
  return out;
}

// The forms of the characters most texts are written in (Latin, Greek,
// Cyrillic, Armenian, Hebrew, Arabic), made once; the rest are made as they
// come and kept by each thread.
constexpr UChar32 kTabled = 0x800;

const std::string& FormOf(UChar32 c) {
  if (c < kTabled) {
    static const std::vector<std::string> table = [] {
      std::vector<std::string> out(kTabled);
      for (UChar32 i = 0; i < kTabled; ++i) out[static_cast<size_t>(i)] = FoldOne(i);
      return out;
    }();
    return table[static_cast<size_t>(c)];
  }
  thread_local std::unordered_map<UChar32, std::string> seen;
  // A text of every character there is keeps no more than this many.
  constexpr size_t kMostKept = 1 << 16;
  auto it = seen.find(c);
  if (it == seen.end() && seen.size() >= kMostKept) seen.clear();
  if (it == seen.end()) it = seen.emplace(c, FoldOne(c)).first;
  return it->second;
}

}  // namespace

std::string MatchForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(d.size);
    out += FormOf(static_cast<UChar32>(d.rune));
  }
  return out;
}

}  // namespace quorel::textnorm
