#pragma once
// Titles made from free text: session names, suggested titles and file names.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorel::textutil {

// `name` cleaned for use as a title or file name: characters unsafe in file
// names (\ / : * ? " < > | NUL) and white space become single spaces, other
// control characters are dropped, trailing full stops go, and at most
// `max_len` code points are kept; trimmed.
std::string SanitizeTitle(std::string_view name, size_t max_len);

// Whether `ext` (without its dot, any case) is the extension of a kind the
// program reads or writes: a document (docx, pdf, ...), a text (txt, md,
// csv, the source files a chat reads as text, ...) or a picture (png, jpg, ...).
bool KnownFileExtension(std::string_view ext);

// `name` without a trailing file extension, for naming an export after its
// source ("отчёт.txt" -> "отчёт"): the extension is a final "." and a
// KnownFileExtension after a non-empty stem. Any other dotted tail is part of
// the name ("Отчёт 2024.Q3", "Протокол v2.1a", "протокол.final", ".bashrc"),
// which is returned whole.
std::string_view WithoutFileExtension(std::string_view name);

}  // namespace quorel::textutil
