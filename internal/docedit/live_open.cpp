#include "internal/docedit/live_open.h"

#include "internal/docedit/fidelity.h"
#include "internal/docedit/live_html.h"
#include "internal/docedit/records.h"
#include "internal/docedit/source_index.h"
#include "internal/document/docx/read/docx_doc.h"

namespace quorel::docedit {

base::Result<LiveDocument> PrepareLiveEdit(std::string_view data) {
  if (data.empty()) return DocxHttpError(400, "empty docx data");
  LiveDocument out;
  std::string main;
  {
    // Only the main part is needed past the refusals; the other parts go
    // before the model reads the package again.
    auto pkg = LoadDocxFidelity(data);
    if (!pkg) {
      // An encrypted document is refused as such, not as a broken archive.
      if (FindSpliceError(pkg.error()) != nullptr) return MapSpliceErr(pkg.error());
      return DocxHttpError(400, "invalid docx: " + pkg.error().What());
    }
    auto warnings = CheckPackageRefusals(&*pkg);
    if (!warnings) return MapSpliceErr(warnings.error());
    out.warnings = std::move(*warnings);
    out.main_part = pkg->MainDocumentName();
    const std::string* part = pkg->Part(out.main_part);
    if (part == nullptr || part->empty()) return DocxHttpError(400, "docx main part not found");
    main = *part;
  }

  // The index is built first and the main part's bytes dropped before the
  // reader runs, so the two element trees are never held at once. Errors
  // keep their order: an unreadable model is reported before the index.
  auto idx = BuildSourceIndex(main);
  std::string().swap(main);
  auto doc = document::ParseDocx(data, true);
  if (!doc) return DocxHttpError(400, "invalid docx: " + doc.error().What());
  if (!idx) return DocxHttpError(400, "docx source index: " + idx.error().What());
  idx->part = out.main_part;
  if (auto aligned = AlignModelToIndex(&doc->paras, &*idx); !aligned) {
    return DocxHttpError(400, "docx model/index mismatch: " + aligned.error().What());
  }
  out.html = RenderSpliceHTML(doc->paras, *idx);
  out.blocks = static_cast<int64_t>(idx->AddressableIDs().size());
  out.raw_count = CountDocxPlaceholders(out.html);
  return out;
}

}  // namespace quorel::docedit
