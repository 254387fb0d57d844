// A .docx a user opens or the agent reads, through the document reader and
// through opening it for live editing. Bytes that begin like a ZIP archive
// are the package itself; any other input is its parts, split at NUL bytes
// (which XML never holds): word/document.xml, word/styles.xml,
// word/numbering.xml and the main part's relationships, zipped into a
// package first, so that the fuzzing reaches the readers of the XML.
// Whatever the bytes: the reader gives a document or a "docx: " refusal; the
// editor opens the document or refuses with a status the page shows; and a
// package it loads is saved unedited with every part as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/live_open.h"
#include "internal/docedit/records.h"
#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/zip_writer.h"

namespace {

using quorel::fuzz::Check;

constexpr std::string_view kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
    "Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
constexpr std::string_view kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
    "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "officeDocument\" Target=\"word/document.xml\"/></Relationships>";

// The package of the parts in `input`, split at NUL bytes.
std::string PackageOfParts(std::string_view input) {
  static constexpr const char* kNames[] = {"word/document.xml", "word/styles.xml",
                                           "word/numbering.xml", "word/_rels/document.xml.rels"};
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", std::string(kContentTypes)},
      {"_rels/.rels", std::string(kPackageRels)}};
  for (const char* name : kNames) {
    size_t cut = input.find('\0');
    entries.emplace_back(name, std::string(input.substr(0, cut)));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  auto zip = quorel::document::WriteZip(entries);
  Check(zip.has_value());
  return std::move(*zip);
}

void CheckPackage(std::string_view package) {
  using namespace quorel;
  auto doc = document::ParseDocx(package, true);
  if (!doc) Check(doc.error().What().starts_with("docx: "));

  auto live = docedit::PrepareLiveEdit(package);
  if (!live) {
    const int code = docedit::DocxStatusCode(live.error());
    Check(code == 400 || code == 409);
    Check(!live.error().What().empty());
  }

  auto loaded = docedit::LoadDocxFidelity(package);
  if (!loaded) return;
  auto saved = docedit::SaveDocxFidelity(*loaded);
  Check(saved.has_value());
  auto again = docedit::LoadDocxFidelity(*saved);
  Check(again.has_value());
  Check(again->Names() == loaded->Names());
  for (const std::string& name : loaded->Names()) {
    const std::string* before = loaded->Part(name);
    const std::string* after = again->Part(name);
    Check(before != nullptr && after != nullptr && *before == *after);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("PK")) {
    CheckPackage(input);
  } else {
    CheckPackage(PackageOfParts(input));
  }
  return 0;
}
