#pragma once
// The PDF module's refusal of a file as the user is told: a Russian sentence
// saying what is wrong with the file, the module's own text as the detail.

#include <string>
#include <string_view>

namespace quorel::app {

// "PDF защищён паролем: … (pdf is encrypted)", "Файл не читается как PDF:
// … (cannot open pdf: …)", else "Модуль PDF не смог обработать файл (…)".
// `module_error` is the module's "error" member, already redacted.
std::string PDFModuleRefusal(std::string_view module_error);

}  // namespace quorel::app
