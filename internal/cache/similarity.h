#pragma once
// How the answer cache recognises a question: the fingerprint (the question's
// words, whatever their order, case and punctuation) and word vectors compared
// by cosine similarity. Pure functions.

#include <string>
#include <string_view>
#include <unordered_map>

namespace quorel::cache {

// Word -> weight; unit length unless empty.
using Vector = std::unordered_map<std::string, double>;

// 64 lower-case hex digits: SHA-256 of the question's words (letters and digits
// lower-cased, other characters as separators), sorted and joined by spaces.
std::string Fingerprint(std::string_view text);

// The lower-cased words of `text` with surrounding punctuation stripped, without
// stop words and one-byte words, counted and scaled to unit length.
Vector TextToVector(std::string_view text);

// Cosine similarity of the question's vector with another; 0 when either is empty.
double Similarity(const Vector& question, const Vector& other);

}  // namespace quorel::cache
