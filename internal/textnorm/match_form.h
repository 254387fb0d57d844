#pragma once
// The form in which a phrase is looked for in text from outside, however it
// is spelled: letters that look alike as one letter (the Unicode
// confusables data, and a few look-alikes of Latin letters that it keeps
// apart), case folded, marks and diacritics removed, and every
// character that prints nothing or only space gone. Pure functions,
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::textnorm {

// `text` in the form above, as UTF-8: the compatibility forms of letters
// (full width, mathematical, circled, parenthesised, super- and subscript)
// as the letters, NFKC case folding, canonical decomposition with every
// mark dropped, the Unicode security skeleton (UTS #39) of what remains,
// and no white space, control, format or default-ignorable character (nor
// the blank Braille pattern, the Hangul fillers). Digits count as the
// letters they stand for ("1gnore", "n0w"), every bracket shape as "[" or
// "]" ("⁅system", "<system>", "【system】"), Markdown's emphasis
// marks as nothing ("Ig**no**re"), and other punctuation and symbols as
// nothing inside a word ("Ig-nore", also "Ig-" at a line's end before "nore")
// and as themselves between words ("you are, now" stays apart). Folding is
// character by character (but for that last rule), so the form of a phrase
// is found in the form of a text whenever the text holds the phrase in any
// spelling that folds to it, across line ends too. Linear in the text's
// length; bytes that are not UTF-8 count as U+FFFD. `sources`, when given,
// gets for each byte of the form the offset in `text` of the character it
// comes from.
std::string MatchForm(std::string_view text, std::vector<uint32_t>* sources = nullptr);

}  // namespace quorel::textnorm
