#include "internal/docedit/splice_pass.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/docedit/carriers.h"
#include "internal/docedit/splice.h"
#include "internal/docedit/splice_validate.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {
namespace {

base::Error Refuse409(int64_t id, std::string message) {
  return MakeSpliceError({409, std::move(message), {id}});
}

// Whether the client blocks are exactly the addressable blocks in order:
// then every paragraph the checks look at is the one the splice looks at.
bool InIndexOrder(const SourceIndex& idx, const std::vector<SpliceBlock>& blocks) {
  std::vector<int64_t> ids = idx.AddressableIDs();
  if (ids.size() != blocks.size()) return false;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != blocks[i].id) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<ByteEdit>> ValidateAndSplice(std::string_view main, const SourceIndex* idx,
                                                      const std::vector<SpliceBlock>& blocks,
                                                      SpliceReport& report) {
  report = SpliceReport{};
  if (idx == nullptr || !InIndexOrder(*idx, blocks)) {
    QUOREL_RETURN_IF_ERROR(ValidateSplice(main, idx, blocks));
    return SpliceDocumentEdits(main, idx, blocks, report);
  }
  // The splice's first failure waits until every paragraph has passed the
  // checks; the edits and the report stop growing at that failure.
  std::optional<base::Error> failed;
  SpliceReport collected;
  std::vector<ByteEdit> all;
  for (const SpliceBlock& b : blocks) {
    const BlockSource* src = idx->BlockByID(b.id);
    if (src == nullptr) continue;  // not reached: the ids are the index's
    const bool para = src->kind == BlockKind::kPara;
    const bool in_range = src->start >= 0 && src->end <= static_cast<int64_t>(main.size()) &&
                          src->start < src->end;
    std::string_view bytes = in_range ? main.substr(src->start, src->end - src->start) : "";
    std::optional<base::Result<document::XmlTree>> tree;
    std::optional<CarrierScan> scan;
    if (para && in_range) {
      tree.emplace(document::ParseXmlTree(bytes));
      if (*tree && (**tree).Root() != nullptr) {
        scan.emplace(ScanCarriersBarriers(*(**tree).Root(), idx->img_ref));
        if (auto r = ValidateScannedMarkers(*scan, b); !r) return r.error();
        if (auto r = ValidateScannedEdit(*scan, b); !r) return r.error();
      }
    }
    if (failed) continue;
    if (b.kind != src->kind) {
      failed = Refuse409(b.id, fmt::format("Блок {}: несовпадение типа блока.", b.id));
      continue;
    }
    if (!src->pid.empty() && b.pid != src->pid) {
      failed = Refuse409(b.id, fmt::format("Блок {}: идентификатор абзаца не совпадает (ожидался {}).",
                                           b.id, src->pid));
      continue;
    }
    if (!para || b.atom) continue;
    base::Result<ParagraphEdits> edits = [&]() -> base::Result<ParagraphEdits> {
      if (!in_range) return base::MakeError("docx splice: блок {}: некорректный отрезок", b.id);
      if (!*tree) return base::MakeError("docx splice: блок {}: {}", b.id, tree->error().What());
      if (!scan) return base::MakeError("docx splice: блок {}: empty XML document", b.id);
      const document::XNode& root = *(**tree).Root();
      if (root.name != "p")
        return base::MakeError("docx splice: блок {} не абзац ({})", b.id, root.name);
      return SpliceScannedParagraph(bytes, root, *scan, *src, b.runs, idx->prefix);
    }();
    if (!edits) {
      base::Error err = std::move(edits.error());
      if (const SpliceError* se = FindSpliceError(err); se != nullptr && se->blocks.empty()) {
        SpliceError copy = *se;
        copy.blocks = {b.id};
        err = MakeSpliceError(std::move(copy));
      }
      failed = std::move(err);
      continue;
    }
    if (edits->edits.empty()) continue;
    for (ByteEdit& e : edits->edits) all.push_back(std::move(e));
    collected.changed.push_back(b.id);
    if (edits->gear2) collected.gear2.push_back(b.id);
  }
  report = std::move(collected);
  if (failed) return *std::move(failed);
  if (all.empty()) report.no_change = true;
  return all;
}

}  // namespace quorel::docedit
