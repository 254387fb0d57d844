#pragma once
// Why a DOCX could not be read, as the user is told: a Russian sentence that
// says what is wrong with the file, the system's own words as a detail. The
// readers mark their errors with a DocxFault; the refusal is worded from it.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorel::document {

enum class DocxFaultKind {
  kNotZip,       // the bytes are no ZIP archive (a misnamed or cut file)
  kDamagedPart,  // a part is there but cannot be inflated or parsed
  kMissingMain,  // the archive has no main document part
  kEncrypted,    // a password-protected document (an OLE compound file)
  kEmptyMain,    // the main document part is there and empty
};

// The signature of an OLE compound file: what a password-protected DOCX is
// (its package encrypted inside "EncryptedPackage").
inline constexpr std::string_view kOleSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The payload a reader's error carries.
struct DocxFault {
  DocxFaultKind kind = DocxFaultKind::kNotZip;
  std::string part{};    // the part's name, for the two part kinds
  std::string detail{};  // the system's own text (libzip's, the XML parser's)
};

// `text` as an error marked with `fault`.
base::Error DocxFaultError(std::string text, DocxFault fault);

// The refusal of an empty file.
inline constexpr std::string_view kDocxEmptyRefusal = "Файл пуст: документа DOCX в нём нет";

// The refusal of a read that failed with `error`: "Файл не является
// документом DOCX: это не ZIP-архив (Not a zip archive)", "Часть
// «word/document.xml» документа DOCX повреждена и не читается (…)", "В файле
// нет основной части документа DOCX «…»", "Документ DOCX зашифрован паролем
// …", "Основная часть «…» документа DOCX пуста …"; an error without a fault is
// "Документ DOCX не прочитан (<its text>)".
std::string DocxRefusal(const base::Error& error);

}  // namespace quorel::document
