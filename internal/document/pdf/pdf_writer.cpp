// Writes PDFs through the renderer's module (see pdf_module.h), loaded once
// on the first PDF: from the bytes the program carries, or in a build that
// carries none (the tests, the benchmarks) from the module file it built.

#include "internal/document/pdf/pdf_writer.h"

#include <mutex>
#include <string_view>

#include "internal/base/carried_module.h"
#include "internal/document/pdf/pdf_module.h"

// Set by the program's link (the module's blob); absent elsewhere.
extern "C" const char quorel_pdf_module_start[] __attribute__((weak));
extern "C" const char quorel_pdf_module_end[] __attribute__((weak));

namespace quorel::document {
namespace {

base::Result<PdfRenderFn> LoadOnce() {
  void* handle = nullptr;
  if (quorel_pdf_module_start != nullptr && quorel_pdf_module_end > quorel_pdf_module_start) {
    QUOREL_ASSIGN_OR_RETURN(
        handle, base::OpenCarriedModule(
                    "pdf", {quorel_pdf_module_start,
                            static_cast<size_t>(quorel_pdf_module_end - quorel_pdf_module_start)}));
  } else {
    auto opened = base::OpenModuleFile(QUOREL_PDF_MODULE_FILE);
    if (!opened) return base::Fail("pdf module: {}", opened.error().What());
    handle = *opened;
  }
  QUOREL_ASSIGN_OR_RETURN(void* entry, base::ModuleEntry(handle, "pdf", kPdfModuleEntryName));
  PdfRenderFn render = reinterpret_cast<PdfModuleEntry>(entry)(kPdfModuleVersion);
  if (render == nullptr) return base::Fail("pdf module: version mismatch");
  return render;
}

base::Result<PdfRenderFn> Renderer() {
  static std::once_flag once;
  static base::Result<PdfRenderFn> loaded = base::Fail("pdf module: not loaded");
  std::call_once(once, [] { loaded = LoadOnce(); });
  return loaded;
}

}  // namespace

base::Result<std::string> RenderPdf(const std::vector<Paragraph>& paras) {
  QUOREL_ASSIGN_OR_RETURN(PdfRenderFn render, Renderer());
  std::string out;
  std::string error;
  if (!render(paras, out, error)) return base::Fail("{}", error);
  return out;
}

}  // namespace quorel::document
