#pragma once
// The form in which a phrase is looked for in text from outside, however it
// is spelled: letters that look alike as one letter (the Unicode
// confusables data, and a few look-alikes of Latin letters that it keeps
// apart), case folded, marks and diacritics removed, and every
// character that prints nothing or only space gone. Pure functions,
// thread-safe.

#include <string>
#include <string_view>

namespace quorel::textnorm {

// `text` in the form above, as UTF-8: the compatibility forms of letters
// (full width, mathematical, circled, parenthesised, super- and subscript)
// as the letters, NFKC case folding, canonical decomposition with every
// mark dropped, the Unicode security skeleton (UTS #39) of what remains,
// and no white space, control, format or default-ignorable character (nor
// the blank Braille pattern). Folding is character by character, so the
// form of a phrase is found in the form of a text whenever the text holds
// the phrase in any spelling that folds to it. Linear in the text's length;
// bytes that are not UTF-8 count as U+FFFD.
std::string MatchForm(std::string_view text);

}  // namespace quorel::textnorm
