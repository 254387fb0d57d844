#pragma once
// Reading a WordprocessingML package (.docx) into the document model: the
// body's paragraphs, the verbatim XML pieces the model keeps uninterpreted,
// and on request the full style and numbering stores. Pure; calls may run on
// several threads at once.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/document/docx/part_names.h"
#include "internal/document/docx/read/numbering_store.h"
#include "internal/document/docx/read/read_budget.h"
#include "internal/document/docx/read/style_store.h"
#include "internal/document/model/document.h"

namespace quorel::document {

// Package limits, on what is declared and on what is actually inflated.
inline constexpr size_t kMaxDocxParts = 1024;
inline constexpr int64_t kMaxDocxPartSize = int64_t{64} << 20;
inline constexpr int64_t kMaxDocxTotalSize = int64_t{128} << 20;

struct DocxDoc {
  std::vector<Paragraph> paras;
  StyleStore styles;          // empty unless read with styles
  NumberingStore numbering;   // empty unless read with styles
  RawTable raw;               // raw id to verbatim bytes
};

// Every part of the package under its normalized name. Errors, worded as
// the reader reports them: "docx: not a valid zip: <cause>", "docx: too many
// parts (N > 1024)", "docx: part \"name\" too large (N bytes)", "docx:
// uncompressed package too large", "docx: part \"name\" exceeds size limit".
// Entries that cannot be opened or inflated are left out.
base::Result<PartTable> ReadDocxParts(std::string_view package);

// The package in `package` as a document. Besides the errors above: "docx:
// main document part \"name\" not found", "docx: parse <name>: <cause>",
// "docx: <w:body> not found".
// What the read builds is charged to a budget of ReadBudget::ForInflated
// of the parts' bytes; past it: "docx: документ слишком сложен для чтения: …".
base::Result<DocxDoc> ParseDocx(std::string_view package, bool with_styles);

// As ParseDocx, but each body block goes to `take` as soon as it is read and
// is not kept: the result's `paras` stay empty and its raw table holds no
// bytes (the pieces' keys are issued all the same). Pictures carry their
// bytes when handed over. What the read keeps is charged to `budget`, and
// each block as ModelBytes of it (the caller releases that when it drops
// the block).
base::Result<DocxDoc> ReadDocxBlocks(std::string_view package, bool with_styles,
                                     ReadBudget& budget,
                                     const std::function<void(Paragraph&&)>& take);

}  // namespace quorel::document
