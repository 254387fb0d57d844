#include "internal/docedit/live_save.h"

#include <malloc.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/text.h"
#include "internal/docedit/client_html.h"
#include "internal/docedit/deflate_member.h"
#include "internal/docedit/source_index.h"
#include "internal/docedit/splice.h"
#include "internal/docedit/splice_checks.h"
#include "internal/docedit/splice_pass.h"
#include "internal/document/docx/read/doc_styles.h"
#include "internal/document/docx/read/images.h"

namespace quorel::docedit {
namespace {

// What one step of a long save frees (the element trees the index is read
// from, the page's blocks, the index, the old part) is megabytes that the
// allocator would keep in the process, and that the next steps would not
// all reuse: handing it back keeps the save's peak near what it holds at
// once.
void GiveBackFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

base::Result<std::string> LiveSave(FidelityPackage* package, std::string_view html,
                                   const LiveSaveOptions& /*options*/, SpliceReport& report) {
  report = SpliceReport{};
  if (package == nullptr) return base::Error(std::string("docx live save: nil package"));
  QUOREL_RETURN_IF_ERROR(CheckPackageRefusals(package));
  const std::string name = package->MainDocumentName();
  const std::string* part = package->Part(name);
  if (part == nullptr)
    return base::MakeError("docx live save: main part {} not found", base::Quote(name));
  // The old part stays alive in the package until the new one replaces it.
  std::string_view main = *part;
  // What the checks of the result read from the source part depends on
  // nothing the splice makes: it is read on another thread meanwhile.
  SourcePartScanPtr source;
  std::jthread source_reader;
  try {
    source_reader = std::jthread([&source, main, &name, package](std::stop_token stop) {
      try {
        source = ScanSourcePart(main, name, package, stop);
      } catch (const std::exception&) {
        source.reset();  // the checks then read the result as a whole
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the checks read the result as a whole.
  }
  QUOREL_ASSIGN_OR_RETURN(SourceIndex idx, BuildSourceIndex(main));
  GiveBackFreedMemory();
  // The checks need what the open rendered with: heading levels come from
  // the styles, image placeholders from the relationships.
  idx.part = name;
  idx.img_ref = document::ImageResolverFor(&package->Parts(), name);
  if (const std::string* styles = package->Part("word/styles.xml"); styles != nullptr)
    idx.styles = document::ParseDocStyles(*styles);

  // The checks and the splice read each paragraph once, together, as the
  // page is read.
  QUOREL_ASSIGN_OR_RETURN(std::vector<ByteEdit> edits,
                          ParseValidateAndSplice(main, &idx, html, report));
  // The page's blocks were many small pieces; the new part is one large one
  // that would not reuse their room.
  GiveBackFreedMemory();
  if (report.no_change) {
    // The source's pass is not needed. The main part is not replaced, so
    // every member is written as it was stored, its compression too.
    source_reader.request_stop();
    if (source_reader.joinable()) source_reader.join();
    return SaveDocxFidelity(*package);
  }
  QUOREL_ASSIGN_OR_RETURN(std::string out, ApplyByteEdits(main, edits));
  if (source_reader.joinable()) source_reader.join();
  QUOREL_RETURN_IF_ERROR(
      CheckSplicedDocument(out, main, name, package, &idx, &edits, source.get()));
  // The index and the resolver view the old part; neither is used past
  // here. They and the source's pass are let go before the new part is
  // deflated for the archive, on threads that each take room of their own.
  source.reset();
  idx = SourceIndex{};
  GiveBackFreedMemory();
  std::optional<DeflatedMember> member;
  try {
    if (auto deflated = DeflatePart(out); deflated && *deflated) member = std::move(**deflated);
  } catch (const std::exception&) {
    // The archive deflates the part itself.
  }
  if (member) {
    package->SetPart(name, std::move(out), std::move(*member));
  } else {
    package->SetPart(name, std::move(out));
  }
  GiveBackFreedMemory();  // the old part and the deflating threads' room
  return SaveDocxFidelity(*package);
}

}  // namespace quorel::docedit
