#include "internal/docedit/splice_pass.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/docedit/carriers.h"
#include "internal/docedit/splice.h"
#include "internal/docedit/splice_html_reader.h"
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

// What one block gives: the checks' refusal, else the splice's failure or
// its edits. Blocks that give nothing are not kept.
struct Outcome {
  size_t at = 0;  // the block's position in the list
  std::optional<base::Error> refused;
  std::optional<base::Error> failed;
  ParagraphEdits edits;
};

// The checks and the splice of one block; false when it gives nothing.
bool Examine(std::string_view main, const SourceIndex& idx, const SpliceBlock& b, Outcome& out) {
  const BlockSource* src = idx.BlockByID(b.id);
  if (src == nullptr) return false;  // not reached: the ids are the index's
  const bool para = src->kind == BlockKind::kPara;
  const bool in_range =
      src->start >= 0 && src->end <= static_cast<int64_t>(main.size()) && src->start < src->end;
  std::string_view bytes = in_range ? main.substr(src->start, src->end - src->start) : "";
  std::optional<base::Result<document::XmlTree>> tree;
  std::optional<CarrierScan> scan;
  if (para && in_range) {
    tree.emplace(document::ParseXmlTree(bytes));
    if (*tree && (**tree).Root() != nullptr) {
      scan.emplace(ScanCarriersBarriers(*(**tree).Root(), idx.img_ref));
      if (auto r = ValidateScannedMarkers(*scan, b); !r) {
        out.refused = std::move(r.error());
        return true;
      }
      if (auto r = ValidateScannedEdit(*scan, b); !r) {
        out.refused = std::move(r.error());
        return true;
      }
    }
  }
  if (b.kind != src->kind) {
    out.failed = Refuse409(b.id, fmt::format("Блок {}: несовпадение типа блока.", b.id));
    return true;
  }
  if (!src->pid.empty() && b.pid != src->pid) {
    out.failed = Refuse409(
        b.id,
        fmt::format("Блок {}: идентификатор абзаца не совпадает (ожидался {}).", b.id, src->pid));
    return true;
  }
  if (!para || b.atom) return false;
  base::Result<ParagraphEdits> edits = [&]() -> base::Result<ParagraphEdits> {
    if (!in_range) return base::MakeError("docx splice: блок {}: некорректный отрезок", b.id);
    if (!*tree) return base::MakeError("docx splice: блок {}: {}", b.id, tree->error().What());
    if (!scan) return base::MakeError("docx splice: блок {}: empty XML document", b.id);
    const document::XNode& root = *(**tree).Root();
    if (root.name != "p")
      return base::MakeError("docx splice: блок {} не абзац ({})", b.id, root.name);
    return SpliceScannedParagraph(bytes, root, *scan, *src, b.runs, idx.prefix);
  }();
  if (!edits) {
    base::Error err = std::move(edits.error());
    if (const SpliceError* se = FindSpliceError(err); se != nullptr && se->blocks.empty()) {
      SpliceError copy = *se;
      copy.blocks = {b.id};
      err = MakeSpliceError(std::move(copy));
    }
    out.failed = std::move(err);
    return true;
  }
  if (edits->edits.empty()) return false;
  out.edits = std::move(*edits);
  return true;
}

// Blocks are examined in runs of this many, on as many threads as there
// are runs to share (at most kMaxThreads), each paragraph on its own.
constexpr size_t kRunLength = 512;
constexpr unsigned kMaxThreads = 4;

// The outcomes of the blocks, in block order; `first` is the position of
// the first of them in the whole list.
std::vector<Outcome> ExamineAll(std::string_view main, const SourceIndex& idx,
                                std::span<const SpliceBlock> blocks, size_t first) {
  const size_t runs = (blocks.size() + kRunLength - 1) / kRunLength;
  std::vector<std::vector<Outcome>> out(runs);
  auto examine_run = [&](size_t r) {
    const size_t end = std::min(blocks.size(), (r + 1) * kRunLength);
    for (size_t i = r * kRunLength; i < end; ++i) {
      Outcome o;
      o.at = first + i;
      try {
        if (!Examine(main, idx, blocks[i], o)) continue;
      } catch (const std::exception& e) {
        o = Outcome{};
        o.at = first + i;
        o.failed = base::Error(fmt::format("docx splice: блок {}: {}", blocks[i].id, e.what()));
      }
      out[r].push_back(std::move(o));
    }
  };
  const unsigned threads = static_cast<unsigned>(
      std::min<size_t>({runs, kMaxThreads, std::max(1u, std::thread::hardware_concurrency())}));
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t r; (r = next.fetch_add(1)) < runs;) examine_run(r);
  };
  {
    std::vector<std::jthread> pool;
    try {
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::exception&) {
      // No more threads to be had: the ones started and this one share the rest.
    }
    worker();
  }
  std::vector<Outcome> all;
  for (std::vector<Outcome>& run : out) {
    for (Outcome& o : run) all.push_back(std::move(o));
  }
  return all;
}

// The outcomes taken in order as the two steps would meet them: a refusal
// of the checks ends everything, while the splice's first failure waits
// until every block has passed the checks, the edits and the report
// stopping there.
base::Result<std::vector<ByteEdit>> TakeOutcomes(std::vector<Outcome>& outcomes,
                                                 const std::vector<SpliceBlock>& blocks,
                                                 SpliceReport& report) {
  std::optional<base::Error> failed;
  SpliceReport collected;
  std::vector<ByteEdit> all;
  for (Outcome& o : outcomes) {
    if (o.refused) return *std::move(o.refused);
    if (failed) continue;
    if (o.failed) {
      failed = std::move(o.failed);
      continue;
    }
    const int64_t id = blocks[o.at].id;
    for (ByteEdit& e : o.edits.edits) all.push_back(std::move(e));
    collected.changed.push_back(id);
    if (o.edits.gear2) collected.gear2.push_back(id);
  }
  report = std::move(collected);
  if (failed) return *std::move(failed);
  if (all.empty()) report.no_change = true;
  return all;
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
  // Every block is examined on its own; their outcomes are then taken in
  // order.
  std::vector<Outcome> outcomes = ExamineAll(main, *idx, blocks, 0);
  return TakeOutcomes(outcomes, blocks, report);
}

base::Result<std::vector<ByteEdit>> ParseValidateAndSplice(std::string_view main,
                                                           const SourceIndex* idx,
                                                           std::string_view html,
                                                           SpliceReport& report) {
  report = SpliceReport{};
  auto stepwise = [&]() -> base::Result<std::vector<ByteEdit>> {
    QUOREL_ASSIGN_OR_RETURN(std::vector<SpliceBlock> blocks, ParseSpliceHTML(html, idx));
    return ValidateAndSplice(main, idx, blocks, report);
  };
  if (idx == nullptr) return stepwise();
  const std::vector<int64_t> ids = idx->AddressableIDs();
  // While the blocks come in the index's order, each part handed over is
  // examined and its runs let go; only the outcomes that give something are
  // kept, none past the first refusal of the checks, which ends everything.
  bool in_order = true;
  bool refused = false;
  std::vector<Outcome> kept;
  SpliceBlockSink sink = [&](std::span<SpliceBlock> part, size_t first) {
    for (size_t i = 0; i < part.size() && in_order; ++i) {
      in_order = first + i < ids.size() && ids[first + i] == part[i].id;
    }
    if (!in_order) return;
    if (!refused) {
      for (Outcome& o : ExamineAll(main, *idx, part, first)) {
        refused = o.refused.has_value();
        kept.push_back(std::move(o));
        if (refused) break;
      }
    }
    for (SpliceBlock& b : part) std::vector<SpliceRun>().swap(b.runs);
  };
  QUOREL_ASSIGN_OR_RETURN(std::vector<SpliceBlock> blocks, ParseSpliceHTMLWith(html, idx, &sink));
  // Blocks out of the index's order (which the page's checks never let by)
  // take the two steps, the page read again.
  if (!in_order || blocks.size() != ids.size()) return stepwise();
  return TakeOutcomes(kept, blocks, report);
}

}  // namespace quorel::docedit
