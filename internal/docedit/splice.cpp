#include "internal/docedit/splice.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/docedit/region_rewrite.h"
#include "internal/docedit/rpr_patch.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {

using document::XNode;

namespace {

base::Error Refuse409(int64_t id, std::string message) {
  return MakeSpliceError({409, std::move(message), {id}});
}

std::string BarrierMessage(int64_t id) {
  return fmt::format(
      "Блок {}: правка затрагивает конструкцию, которую нельзя изменить "
      "(поле/ссылка/служебный элемент).",
      id);
}

std::string RunMessage(int64_t id) {
  return fmt::format(
      "Блок {}: правка затрагивает run, внутри которого есть нередактируемый фрагмент.", id);
}

std::string RegionSourceText(const std::vector<Carrier>& carriers, const SplitRegion& r) {
  std::string out;
  for (size_t slot : r.slots) {
    const Carrier& c = carriers[slot];
    if (c.kind == CarKind::kText || c.kind == CarKind::kBar) out += c.text;
  }
  return out;
}

std::string RegionClientText(const std::vector<ClientRun>& client, const SplitRegion& r) {
  std::string out;
  for (size_t ci : r.cli) out += client[ci].run.text;
  return out;
}

bool RegionBarred(const std::vector<Carrier>& carriers, const std::vector<BarrierSpan>& bars,
                  const SplitRegion& r) {
  for (size_t slot : r.slots) {
    if (carriers[slot].kind == CarKind::kBar) return true;
  }
  for (const BarrierSpan& b : bars) {
    if (b.start < r.end && b.end > r.start) return true;
  }
  return false;
}

bool ContainsBreak(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\t') != std::string_view::npos;
}

bool AllClientMarks(const std::vector<ClientRun>& client, const std::vector<size_t>& cli,
                    const SpliceMarks& dm) {
  for (size_t ci : cli) {
    if (!(WantMarks(client[ci].run) == dm)) return false;
  }
  return true;
}

bool HasXMLSpaceAttr(std::string_view open_tag) {
  // Any attribute whose local name is "space" (normally xml:space).
  for (size_t at = open_tag.find("space"); at != std::string_view::npos;
       at = open_tag.find("space", at + 1)) {
    if (at == 0) continue;
    char before = open_tag[at - 1];
    if (before != ':' && before != ' ' && before != '\t' && before != '\n' && before != '\r')
      continue;
    size_t k = at + 5;
    while (k < open_tag.size() && (open_tag[k] == ' ' || open_tag[k] == '\t')) ++k;
    if (k < open_tag.size() && open_tag[k] == '=') return true;
  }
  return false;
}

std::string InsertXMLSpace(std::string open_tag) {
  if (open_tag.empty() || open_tag.back() != '>') return open_tag;
  open_tag.insert(open_tag.size() - 1, " xml:space=\"preserve\"");
  return open_tag;
}

// The first `n` code points of `s`, and the last `n`.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) {
    base::DecodedRune d = base::DecodeRune(s.substr(at));
    at += d.size == 0 ? 1 : d.size;
  }
  return s.substr(0, at);
}

std::string_view LastRunes(std::string_view s, size_t n) {
  size_t total = base::CountRunes(s);
  std::string_view head = FirstRunes(s, total - std::min(n, total));
  return s.substr(head.size());
}

std::string_view MiddleRunes(std::string_view s, size_t p, size_t suffix) {
  std::string_view head = FirstRunes(s, p);
  std::string_view rest = s.substr(head.size());
  size_t n = base::CountRunes(rest);
  return FirstRunes(rest, n - std::min(suffix, n));
}

// The part of a region that gear 2 may write: a run that only begins or
// only ends inside the region (one holding a placeholder that bounds the
// region, such as a picture alone in its run) keeps its tags, so the span
// shrinks to the whole elements inside. Empty (start > end) when the region
// lies inside one element.
ParaBounds WritableSpan(const XNode& p, const SplitRegion& r) {
  ParaBounds out{r.start, r.end};
  for (const XNode& c : p.Children()) {
    if (c.raw_start < r.start && r.start < c.raw_end) out.start = c.raw_end;
    if (c.raw_start < r.end && r.end < c.raw_end) out.end = c.raw_start;
  }
  return out;
}

// The qualified name of the element whose start tag begins `tag`.
std::string_view TagName(std::string_view tag) {
  size_t i = 1;
  while (i < tag.size() && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\r' && tag[i] != '\n' &&
         tag[i] != '/' && tag[i] != '>') {
    ++i;
  }
  return tag.substr(1, i - 1);
}

}  // namespace

ParaBounds ParagraphBounds(std::string_view para, const XNode& p) {
  ParaBounds out;
  if (const XNode* ppr = p.Child("pPr"); ppr != nullptr) {
    out.start = ppr->raw_end;
  } else {
    int64_t st = ScanTagEnd(para);
    out.start = st < 0 ? 0 : st;
  }
  size_t lt = para.rfind('<');
  out.end = lt != std::string_view::npos && lt > 0 ? static_cast<int64_t>(lt)
                                                    : static_cast<int64_t>(para.size());
  return out;
}

base::Result<std::vector<SplitRegion>> SplitRegions(std::string_view para, const XNode& p,
                                                    const std::vector<Carrier>& carriers,
                                                    const std::vector<ClientRun>& client) {
  ParaBounds bounds = ParagraphBounds(para, p);
  std::vector<SplitRegion> out;
  SplitRegion cur;
  cur.start = bounds.start;
  size_t next = 0;
  auto take_text_runs = [&] {
    while (next < client.size() && !client[next].marker) cur.cli.push_back(next++);
  };
  for (size_t i = 0; i < carriers.size(); ++i) {
    const Carrier& c = carriers[i];
    if (c.kind != CarKind::kMark) {
      cur.slots.push_back(i);
      continue;
    }
    take_text_runs();
    if (next >= client.size()) {
      return MakeSpliceError(
          {409, "Нередактируемый фрагмент исходного абзаца отсутствует в правке (плейсхолдер удалён).",
           {}});
    }
    cur.end = c.start;
    out.push_back(std::move(cur));
    cur = SplitRegion{};
    cur.start = c.end;
    ++next;  // the placeholder run pairs with this mark
  }
  take_text_runs();
  if (next < client.size()) {
    return MakeSpliceError(
        {409, "В правке есть лишний нередактируемый фрагмент (плейсхолдер).", {}});
  }
  cur.end = bounds.end;
  out.push_back(std::move(cur));
  return out;
}

MarkDiff MarkDiffs(const std::vector<Carrier>& carriers, const std::vector<BarrierSpan>& bars,
                   const std::vector<size_t>& slots, const std::vector<ClientRun>& client,
                   const std::vector<size_t>& cli) {
  struct CarSpan {
    size_t car;
    size_t base;
    size_t length;
    bool barred;
  };
  std::vector<CarSpan> spans;
  size_t sum = 0;
  for (size_t slot : slots) {
    const Carrier& c = carriers[slot];
    if (c.kind != CarKind::kText && c.kind != CarKind::kBar) continue;
    bool barred = c.kind == CarKind::kBar;
    for (const BarrierSpan& b : bars) {
      if (b.start <= c.start && c.start < b.end) barred = true;
    }
    size_t n = base::CountRunes(c.text);
    spans.push_back({slot, sum, n, barred});
    sum += n;
  }
  MarkDiff out;
  size_t q = 0;
  for (size_t ci : cli) {
    const SpliceRun& run = client[ci].run;
    size_t n = base::CountRunes(run.text);
    if (n == 0) continue;
    for (const CarSpan& s : spans) {
      if (!(s.base < q + n && s.base + s.length > q)) continue;
      bool fully = s.base >= q && s.base + s.length <= q + n;
      if (!fully) out.exact = false;
      // A field character or instruction carries no text to compare. Text
      // inside a link or field is compared even when the run covers only
      // part of it: a mark changed there must be refused, not dropped.
      if (s.barred && s.length == 0) continue;
      if (!(WantMarks(run) == DirectMarks(carriers[s.car].rpr))) out.diffs = true;
    }
    q += n;
  }
  return out;
}

ByteEdit SpliceAtomic(std::string_view para, int64_t base, const Carrier& carrier,
                      std::string_view prefix, const std::string* text, const SpliceMarks* want) {
  if (text != nullptr) {
    std::string open(para.substr(carrier.start, carrier.inner_start - carrier.start));
    std::string_view close = para.substr(carrier.inner_end, carrier.end - carrier.inner_end);
    if (NeedsXMLSpace(*text) && !HasXMLSpaceAttr(open)) open = InsertXMLSpace(std::move(open));
    std::string repl = std::move(open);
    repl += EscapeXMLText(*text);
    repl += close;
    return {base + carrier.start, base + carrier.end, std::move(repl), 0};
  }
  SpliceMarks direct = DirectMarks(carrier.rpr);
  std::string props = PatchedRPr(para, carrier.rpr, prefix, want ? *want : direct, direct);
  return RprReplaceEdit(para, base, carrier, std::move(props));
}

base::Result<std::string> ApplyByteEdits(std::string_view main, std::vector<ByteEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const ByteEdit& a, const ByteEdit& b) {
    if (a.start != b.start) return a.start > b.start;
    return a.seq > b.seq;
  });
  const int64_t n = static_cast<int64_t>(main.size());
  int64_t prev_start = n + 1;
  // Built from the end: pieces are collected back to front and joined once.
  std::vector<std::string_view> pieces;
  int64_t tail = n;
  for (const ByteEdit& e : edits) {
    if (e.start < 0 || e.end < e.start || e.end > n) {
      return MakeSpliceError(
          {409, fmt::format("Правка вне границ главной части ({},{}).", e.start, e.end), {}});
    }
    if (e.end > prev_start)
      return MakeSpliceError({409, "Перекрывающиеся правки главной части.", {}});
    pieces.push_back(main.substr(e.end, tail - e.end));
    pieces.push_back(e.repl);
    tail = e.start;
    prev_start = e.start;
  }
  pieces.push_back(main.substr(0, tail));
  size_t total = 0;
  for (std::string_view s : pieces) total += s.size();
  std::string out;
  out.reserve(total);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) out.append(*it);
  return out;
}

base::Result<ParagraphEdits> SpliceParagraph(std::string_view main, const BlockSource& src,
                                             const std::vector<SpliceRun>& runs,
                                             std::string_view prefix,
                                             const document::ImgResolver& resolver) {
  const int64_t id = src.id;
  if (src.start < 0 || src.end > static_cast<int64_t>(main.size()) || src.start >= src.end)
    return base::MakeError("docx splice: блок {}: некорректный отрезок", id);
  std::string_view para = main.substr(src.start, src.end - src.start);
  auto tree = document::ParseXmlTree(para);
  if (!tree) return base::MakeError("docx splice: блок {}: {}", id, tree.error().What());
  const XNode& root = *tree->Root();
  if (root.name != "p") return base::MakeError("docx splice: блок {} не абзац ({})", id, root.name);
  return SpliceScannedParagraph(para, root, ScanCarriersBarriers(root, resolver), src, runs,
                                prefix);
}

base::Result<ParagraphEdits> SpliceScannedParagraph(std::string_view para, const XNode& root,
                                                    const CarrierScan& scan, const BlockSource& src,
                                                    const std::vector<SpliceRun>& runs,
                                                    std::string_view prefix) {
  const int64_t id = src.id;
  const std::vector<Carrier>& carriers = scan.carriers;
  std::vector<ClientRun> client = ClientStream(runs);
  QUOREL_ASSIGN_OR_RETURN(std::vector<SplitRegion> regions,
                          SplitRegions(para, root, carriers, client));

  ParagraphEdits out;
  // Runs whose properties a gear-1 patch already changes: one run holds one
  // properties element, however many regions it reaches into.
  std::unordered_map<int64_t, SpliceMarks> patched_runs;
  auto property_patch = [&](const Carrier& car, const SpliceMarks& want) -> base::Result<> {
    const int64_t key = car.run != nullptr ? car.run->raw_start : car.start;
    if (auto it = patched_runs.find(key); it != patched_runs.end()) {
      if (it->second == want) return base::Ok();
      return Refuse409(id, RunMessage(id));
    }
    patched_runs.emplace(key, want);
    out.edits.push_back(SpliceAtomic(para, src.start, car, prefix, nullptr, &want));
    return base::Ok();
  };
  auto gear2 = [&](const SplitRegion& r, std::string_view ss, std::string_view cs,
                   const std::vector<const Carrier*>& texts) -> base::Result<> {
    ParaBounds span = WritableSpan(root, r);
    for (const Carrier* c : texts) {
      if (c->run != nullptr && (c->run_start < span.start || c->run_end > span.end))
        return Refuse409(id, RunMessage(id));
    }
    std::string repl = SpliceRegion(para, carriers, r, ss, client, cs, prefix);
    if (span.start > span.end) {
      if (repl.empty() && texts.empty()) return base::Ok();
      return Refuse409(id, RunMessage(id));
    }
    if (IsSelfClosing(para) && root.FirstChild() == nullptr) {
      // A paragraph written as one empty tag is opened up so that the new
      // runs land inside it.
      if (repl.empty()) return base::Ok();
      std::string_view tag = para;
      while (!tag.empty() && tag.back() != '/') tag.remove_suffix(1);
      if (!tag.empty()) tag.remove_suffix(1);
      std::string whole(tag);
      whole += ">";
      whole += repl;
      whole += "</" + std::string(TagName(para)) + ">";
      out.edits.push_back({src.start, src.end, std::move(whole), 0});
    } else {
      out.edits.push_back({src.start + span.start, src.start + span.end, std::move(repl), 0});
    }
    out.gear2 = true;
    return base::Ok();
  };

  for (const SplitRegion& r : regions) {
    const std::string ss = RegionSourceText(carriers, r);
    const std::string cs = RegionClientText(client, r);
    std::vector<const Carrier*> texts;
    for (size_t slot : r.slots) {
      if (carriers[slot].kind == CarKind::kText) texts.push_back(&carriers[slot]);
    }
    const bool has_bar = RegionBarred(carriers, scan.bars, r);
    if (ss == cs) {
      MarkDiff md = MarkDiffs(carriers, scan.bars, r.slots, client, r.cli);
      if (!md.diffs) continue;
      if (has_bar) return Refuse409(id, BarrierMessage(id));
      if (md.exact && texts.size() == 1 && r.cli.size() == 1 && texts[0]->has_inner) {
        QUOREL_RETURN_IF_ERROR(property_patch(*texts[0], WantMarks(client[r.cli[0]].run)));
        continue;
      }
      QUOREL_RETURN_IF_ERROR(gear2(r, ss, cs, texts));
      continue;
    }
    if (has_bar) return Refuse409(id, BarrierMessage(id));
    if (texts.size() == 1 && texts[0]->has_inner) {
      const Carrier& car = *texts[0];
      SpliceMarks dm = DirectMarks(car.rpr);
      PrefixSuffix ps = CommonPrefixSuffix(ss, cs);
      std::string_view middle = MiddleRunes(cs, ps.p, ps.s);
      if (!ContainsBreak(middle) && AllClientMarks(client, r.cli, dm)) {
        std::string text(FirstRunes(ss, ps.p));
        text += middle;
        text += LastRunes(ss, ps.s);
        out.edits.push_back(SpliceAtomic(para, src.start, car, prefix, &text, nullptr));
        continue;
      }
    }
    QUOREL_RETURN_IF_ERROR(gear2(r, ss, cs, texts));
  }
  return out;
}

base::Result<std::string> SpliceDocument(std::string_view main, const SourceIndex* idx,
                                         const std::vector<SpliceBlock>& blocks,
                                         SpliceReport& report) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<ByteEdit> edits,
                          SpliceDocumentEdits(main, idx, blocks, report));
  if (edits.empty()) return std::string(main);
  return ApplyByteEdits(main, std::move(edits));
}

base::Result<std::vector<ByteEdit>> SpliceDocumentEdits(std::string_view main,
                                                        const SourceIndex* idx,
                                                        const std::vector<SpliceBlock>& blocks,
                                                        SpliceReport& report) {
  report = SpliceReport{};
  if (idx == nullptr) return base::Error(std::string("docx splice: nil source index"));
  std::vector<ByteEdit> all;
  for (const SpliceBlock& b : blocks) {
    if (b.id <= 0) continue;
    const BlockSource* src = idx->BlockByID(b.id);
    if (src == nullptr) continue;
    if (b.kind != src->kind)
      return Refuse409(b.id, fmt::format("Блок {}: несовпадение типа блока.", b.id));
    if (!src->pid.empty() && b.pid != src->pid) {
      return Refuse409(b.id, fmt::format("Блок {}: идентификатор абзаца не совпадает (ожидался {}).",
                                         b.id, src->pid));
    }
    if (src->kind != BlockKind::kPara || b.atom) continue;
    auto edits = SpliceParagraph(main, *src, b.runs, idx->prefix, idx->img_ref);
    if (!edits) {
      base::Error err = std::move(edits.error());
      if (const SpliceError* se = FindSpliceError(err); se != nullptr && se->blocks.empty()) {
        SpliceError copy = *se;
        copy.blocks = {b.id};
        return MakeSpliceError(std::move(copy));
      }
      return err;
    }
    if (edits->edits.empty()) continue;
    for (ByteEdit& e : edits->edits) all.push_back(std::move(e));
    report.changed.push_back(b.id);
    if (edits->gear2) report.gear2.push_back(b.id);
  }
  if (all.empty()) report.no_change = true;
  return all;
}

}  // namespace quorel::docedit
