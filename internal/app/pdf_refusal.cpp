#include "internal/app/pdf_refusal.h"

#include <fmt/format.h>

namespace quorel::app {

std::string PDFModuleRefusal(std::string_view module_error) {
  if (module_error == "pdf is encrypted") {
    return fmt::format("PDF защищён паролем: без пароля его текст не прочитать ({})", module_error);
  }
  // Both readers of the text layer name the file they could not open.
  if (module_error.starts_with("cannot open pdf:") || module_error.starts_with("pypdf:")) {
    return fmt::format("Файл не читается как PDF: он повреждён или это не PDF ({})", module_error);
  }
  return fmt::format("Модуль PDF не смог обработать файл ({})", module_error);
}

}  // namespace quorel::app
