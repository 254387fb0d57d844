#pragma once
// A DOCX package held byte for byte: every ZIP member's inflated bytes under
// its normalised name, in central-directory order, so that an edit replaces
// one part and every other part is written back exactly as it was. One
// package per operation; not shared between threads.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/document/docx/part_names.h"

namespace quorel::docedit {

struct DeflatedMember;

class FidelityPackage {
 public:
  // The bytes stored under exactly `name` (no normalisation); nullptr when
  // there is no such part. The package keeps ownership.
  const std::string* Part(std::string_view name) const;
  // Stores `data` under the normalised name; a new name goes last.
  void SetPart(std::string_view name, std::string data);
  // The same, with the part already deflated by DeflatePart(data): a save
  // writes that form instead of deflating the part again.
  void SetPart(std::string_view name, std::string data, DeflatedMember deflated);
  // The main document part's name (see document::MainDocumentName); not
  // checked for existence.
  std::string MainDocumentName() const;
  // Normalised names in archive order, each once.
  const std::vector<std::string>& Names() const { return names_; }
  const document::PartTable& Parts() const { return parts_; }

 private:
  friend base::Result<FidelityPackage> LoadDocxFidelity(std::string_view data);
  friend base::Result<std::string> SaveDocxFidelity(const FidelityPackage& package);
  document::PartTable parts_;
  std::vector<std::string> names_;
  // The archive the package was read from, and for each part still holding
  // the bytes read, the member they came from: a save copies that member's
  // compressed data instead of deflating the part again.
  std::shared_ptr<const std::string> source_;
  std::map<std::string, uint64_t, std::less<>> unchanged_;
  // Replaced parts deflated ahead of the save.
  std::map<std::string, std::shared_ptr<const DeflatedMember>, std::less<>> deflated_;
};

// The package in `data`, the complete bytes of a .docx. Errors begin
// "docx fidelity: " (not a valid zip, too many parts, a part too large or
// inflating past its declared size, the package's declared total past
// 128 MiB, a member that cannot be opened or read, the main part missing).
// An OLE compound file (how Office stores a password-protected document) is
// refused as encrypted: a SpliceError with code 409.
base::Result<FidelityPackage> LoadDocxFidelity(std::string_view data);

// The package as a new ZIP archive: the parts in order, each Deflate
// compressed with no time stamp, a name ending in "/" as a folder entry. A
// part not replaced since the load keeps its member's compressed data as it
// was (a stored member is deflated); a replaced part is deflated afresh.
base::Result<std::string> SaveDocxFidelity(const FidelityPackage& package);

// A part's bytes deflated as SaveDocxFidelity deflates a replaced part, for
// SetPart to keep (so that the work can run beside other work); nullopt for
// a part small enough that the save deflates it in one piece itself.
// Fails as DeflateMember does.
base::Result<std::optional<DeflatedMember>> DeflatePart(std::string_view data);

// Which documents cannot be edited (encrypted, macro-enabled: a SpliceError
// with code 409) and which only with a warning (signed). "docx refusals: nil
// package" for no package.
base::Result<std::vector<std::string>> CheckPackageRefusals(const FidelityPackage* package);

inline constexpr std::string_view kRefusalEncrypted =
    "Документ зашифрован (EncryptionInfo/EncryptedPackage). Расшифровка не поддерживается — "
    "сохранение отклонено.";
inline constexpr std::string_view kRefusalMacros =
    "Документ содержит макросы. Поддерживается только .docx без макросов — сохранение отклонено.";
inline constexpr std::string_view kWarningSigned =
    "Документ содержит цифровую подпись. Сохранение создаст новый файл — подпись станет "
    "недействительной (сама подпись не удаляется).";

}  // namespace quorel::docedit
