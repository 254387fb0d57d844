#pragma once
// The splice engine: the edited blocks turned into byte edits of the old
// main part, confined to the regions of each paragraph that changed (gear 1
// changes one text element or one run's properties in place, gear 2 writes a
// region anew), applied together in one pass. Every byte outside the edits
// stays. Pure; the caller's buffers are only read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/docedit/carriers.h"
#include "internal/docedit/client_html.h"
#include "internal/docedit/records.h"
#include "internal/docedit/source_index.h"

namespace quorel::docedit {

struct SpliceResult {
  std::string main;  // the new main part; a copy of the old when nothing changed
  SpliceReport report;
};

// Errors are SpliceErrors with code 409 (with the block's id where known)
// or plain "docx splice: …" errors for a paragraph that cannot be read. The
// report collected so far is written to `report` also on failure.
base::Result<std::string> SpliceDocument(std::string_view main, const SourceIndex* idx,
                                         const std::vector<SpliceBlock>& blocks,
                                         SpliceReport& report);

// The edits SpliceDocument applies, in the order they were made; empty (and
// `report.no_change` set) when nothing changed. Same errors and report.
base::Result<std::vector<ByteEdit>> SpliceDocumentEdits(std::string_view main,
                                                        const SourceIndex* idx,
                                                        const std::vector<SpliceBlock>& blocks,
                                                        SpliceReport& report);

struct ParagraphEdits {
  std::vector<ByteEdit> edits;
  bool gear2 = false;
};
base::Result<ParagraphEdits> SpliceParagraph(std::string_view main, const BlockSource& src,
                                             const std::vector<SpliceRun>& runs,
                                             std::string_view prefix,
                                             const document::ImgResolver& resolver);

// The same on a paragraph already read: `para` its bytes, `root` its
// element (named p) and `scan` that element's carriers.
base::Result<ParagraphEdits> SpliceScannedParagraph(std::string_view para,
                                                    const document::XNode& root,
                                                    const CarrierScan& scan, const BlockSource& src,
                                                    const std::vector<SpliceRun>& runs,
                                                    std::string_view prefix);

// The content range of a paragraph's bytes: past its properties (or start
// tag) up to the "<" of its end tag.
struct ParaBounds {
  int64_t start = 0;
  int64_t end = 0;
};
ParaBounds ParagraphBounds(std::string_view para, const document::XNode& p);

// The regions the paragraph's placeholders cut it into, with the client
// runs of each. 409 when the client holds fewer or more placeholders.
base::Result<std::vector<SplitRegion>> SplitRegions(std::string_view para,
                                                    const document::XNode& p,
                                                    const std::vector<Carrier>& carriers,
                                                    const std::vector<ClientRun>& client);

struct MarkDiff {
  bool diffs = false;  // some mark differs from the source run's
  bool exact = true;   // no client run boundary falls inside a carrier's text
};
MarkDiff MarkDiffs(const std::vector<Carrier>& carriers, const std::vector<BarrierSpan>& bars,
                   const std::vector<size_t>& slots, const std::vector<ClientRun>& client,
                   const std::vector<size_t>& cli);

// Gear 1: the carrier's text replaced by `text` (when given), or its run's
// properties patched to `want` (when given).
ByteEdit SpliceAtomic(std::string_view para, int64_t base, const Carrier& carrier,
                      std::string_view prefix, const std::string* text, const SpliceMarks* want);

// The edits applied from the end of the part towards its start. 409 for an
// edit outside the part or two edits that overlap.
base::Result<std::string> ApplyByteEdits(std::string_view main, std::vector<ByteEdit> edits);

}  // namespace quorel::docedit
