/*
 * Marks read errors with a structured fault and later turns them into the sentence shown to the
 * user. DocxFaultError attaches the fault as the error's payload; DocxRefusal looks for that
 * payload and words the refusal from its kind, part and detail. An error that carries no fault
 * gets a general sentence around its own text.
 */
#include "internal/document/docx/read/docx_refusal.h"

#include <utility>

#include <fmt/format.h>

namespace quorel::document {

base::Error DocxFaultError(std::string text, DocxFault fault) {
  return base::Error(std::move(text)).SetPayload(std::move(fault));
}

std::string DocxRefusal(const base::Error& error) {
  const DocxFault* f = error.Payload<DocxFault>();
  if (f == nullptr) return fmt::format("Документ DOCX не прочитан ({})", error.What());
  // An empty detail adds nothing, so the sentence never ends in empty brackets.
  const std::string detail = f->detail.empty() ? std::string() : " (" + f->detail + ")";
  switch (f->kind) {
    case DocxFaultKind::kNotZip:
      return "Файл не является документом DOCX: это не ZIP-архив" + detail;
    case DocxFaultKind::kDamagedPart:
      return fmt::format("Часть «{}» документа DOCX повреждена и не читается{}", f->part, detail);
    case DocxFaultKind::kMissingMain:
      return fmt::format("В файле нет основной части документа DOCX «{}»{}", f->part, detail);
    case DocxFaultKind::kEncrypted:
      return "Документ DOCX зашифрован паролем (EncryptionInfo/EncryptedPackage): расшифровка "
             "не поддерживается";
    case DocxFaultKind::kEmptyMain:
      return fmt::format("Основная часть «{}» документа DOCX пуста: текста в документе нет",
                         f->part);
  }
  // Reached only when kind holds a value outside the enumerators, since each of them returns
  // above.
  return fmt::format("Документ DOCX не прочитан ({})", error.What());
}

}  // namespace quorel::document
