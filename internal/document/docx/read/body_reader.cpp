// The body of the main part as model paragraphs: block walks, tables, cells,
// section properties and the headers and footers they name.
#include "internal/base/text.h"
#include "internal/document/docx/read/docx_parser.h"
#include "internal/document/docx/read/docx_refusal.h"
#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_child_reader.h"
#include "internal/document/docx/read/xml_tree.h"
#include "internal/document/html/value_checks.h"

namespace quorel::document {
namespace {

// The branch of an mc:AlternateContent the walks enter: its first Choice,
// else its last Fallback; nullptr when it has neither.
const XNode* AlternateBranch(const XNode& alt) {
  if (const XNode* choice = alt.Child("Choice")) return choice;
  const XNode* fallback = nullptr;
  for (const XNode& c : alt.Children()) {
    if (c.name == "Fallback") fallback = &c;
  }
  return fallback;
}

// Recursion depth is bounded by the tree's own depth cap.
void WalkBlocks(const XNode& element, bool with_sect, std::vector<const XNode*>& out) {
  for (const XNode& c : element.Children()) {
    // The walk stops at a paragraph or table, so blocks nested inside one stay with their owner.
    // Other elements, such as content controls, are looked through and leave no trace in the list.
    if (c.name == "p" || c.name == "tbl" || (with_sect && c.name == "sectPr")) {
      out.push_back(&c);
    } else if (c.name == "AlternateContent") {
      const XNode* branch = AlternateBranch(c);
      // With neither branch present, the children of the element itself are walked, so blocks
      // placed directly in it are still found.
      WalkBlocks(branch ? *branch : c, with_sect, out);
    } else {
      WalkBlocks(c, with_sect, out);
    }
  }
}

}  // namespace

// The pointers lead into the tree under element, in document order, and are good only while that
// tree lives.
std::vector<const XNode*> SectionBlocks(const XNode& element) {
  std::vector<const XNode*> out;
  WalkBlocks(element, true, out);
  return out;
}

// Used for table cells, where section properties are not blocks of their own.
std::vector<const XNode*> BodyBlocks(const XNode& element) {
  std::vector<const XNode*> out;
  WalkBlocks(element, false, out);
  return out;
}

bool DocxReadState::OverBudget() const { return budget != nullptr && budget->Exceeded(); }

base::Result<std::vector<Paragraph>> DocxParser::ParseDocument(std::string_view doc_xml) const {
  std::vector<Paragraph> paras;
  ReadBudget* budget = state ? state->budget : nullptr;
  QUOREL_RETURN_IF_ERROR(ReadDocument(doc_xml, [&](Paragraph&& p) {
    // Room is charged when the vector is full, not per paragraph: 64 slots first, then 64 more to
    // reach 128, then 128 more. Without a budget the vector grows by itself.
    if (budget && paras.size() == paras.capacity()) {
      // The larger room is charged before it is taken; past the budget the
      // paragraph is dropped and the read stops. (While the paragraphs move,
      // the old room is held too: at most half the new one.)
      size_t old_room = paras.capacity();
      size_t new_room = old_room == 0 ? 64 : old_room * 2;
      // The callback cannot return an error, so it just returns. ReadDocument checks the budget
      // right after take and ends the read with the refusal.
      if (!budget->Charge((new_room - old_room) * sizeof(Paragraph))) return;
      paras.reserve(new_room);
    }
    paras.push_back(std::move(p));
  }));
  if (budget && budget->Exceeded()) return budget->Refusal();
  return paras;
}

// Hands over the body's blocks one by one in document order, holding one body child at a time
// instead of the whole tree. An error can come after some paragraphs were taken, so the caller
// must discard what it has gathered.
base::Result<> DocxParser::ReadDocument(std::string_view doc_xml,
                                        const std::function<void(Paragraph&&)>& take) const {
  ReadBudget* budget = state ? state->budget : nullptr;
  XmlChildReader reader(doc_xml, "body", budget);
  std::vector<const XNode*> blocks;
  while (true) {
    auto child = reader.Next();
    if (!child) {
      // The budget is asked first because running out of it can also end the reader. The caller
      // then gets the refusal, not a report of a damaged part.
      if (budget && budget->Exceeded()) return budget->Refusal();
      std::string name = main_name.empty() ? std::string("word/document.xml") : main_name;
      return std::unexpected(
          base::Error::WithCause("docx: parse " + name + ": " + child.error().What(), child.error())
              .SetPayload(DocxFault{.kind = DocxFaultKind::kDamagedPart,
                                    .part = name,
                                    .detail = child.error().What()}));
    }
    if (*child == nullptr) break;
    blocks.clear();
    if ((*child)->name == "p" || (*child)->name == "tbl" || (*child)->name == "sectPr") {
      blocks.push_back(*child);
    } else {
      // A wrapper: the blocks inside it, as a walk of the whole body finds them.
      const XNode* wrapper_parent = (*child)->name == "AlternateContent" ? nullptr : *child;
      // SectionBlocks walks the children of what it is given, so an AlternateContent passed whole
      // would yield the blocks of both Choice and Fallback, and the content would appear twice.
      // The branch is therefore picked here.
      if (wrapper_parent) {
        blocks = SectionBlocks(*wrapper_parent);
      } else {
        const XNode* branch = AlternateBranch(**child);
        blocks = SectionBlocks(branch ? *branch : **child);
      }
    }
    for (const XNode* block : blocks) {
      // Table cells charge the budget as they are made and add up their bytes in this counter. It
      // starts at 0 for each block so that the sum below concerns this block alone.
      if (state) state->block_charged = 0;
      Paragraph p;
      if (block->name == "p") {
        p = ParseParagraphNode(*block);
      } else if (block->name == "tbl") {
        p = TableParagraph(*block);
      } else {
        p.sect_pr = ParseSectPr(block);
        // Marks a paragraph that has no counterpart in the document: it exists only to carry the
        // section properties found between blocks.
        p.synthetic_sect = true;
      }
      if (budget) {
        size_t bytes = ModelBytes(p);
        size_t charged = state->block_charged;
        // Charges just what the cells have not: with 10000 bytes in the model and 9000 already
        // charged, 1000 remain. The test keeps the unsigned difference from wrapping when the
        // cells charged more.
        budget->Charge(bytes > charged ? bytes - charged : 0);
        if (budget->Exceeded()) return budget->Refusal();
      }
      take(std::move(p));
      // Checked again because take may charge as well, as the callback in ParseDocument does for
      // its room.
      if (budget && budget->Exceeded()) return budget->Refusal();
    }
  }
  // Known only once the input has ended. An empty body is fine and gives no paragraphs, while a
  // document without one is an error.
  if (!reader.ContainerFound()) return base::Fail("docx: <w:body> not found");
  return base::Ok();
}

// The model's lists hold paragraphs only, so a table travels inside an otherwise empty one.
Paragraph DocxParser::TableParagraph(const XNode& tbl) const {
  Paragraph p;
  p.table = ParseDocxTable(tbl);
  return p;
}

// One visible edge is enough. Edges that are not listed do not count, but a listed edge with an
// empty value does, since only "nil" and "none" mean invisible.
bool TblHasVisibleBorders(const XNode& borders) {
  for (std::string_view edge : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    const XNode* e = borders.Child(edge);
    if (!e) continue;
    std::string v = base::ToLowerAscii(base::TrimSpace(e->Attr("val")));
    if (v != "nil" && v != "none") return true;
  }
  return false;
}

std::shared_ptr<DocTable> DocxParser::ParseDocxTable(const XNode& tbl) const {
  auto t = std::make_shared<DocTable>();
  // A table counts as bordered unless its own tblBorders shows no visible edge. Borders that come
  // from a table style are not looked up.
  t->bordered = true;
  if (const XNode* pr = tbl.Child("tblPr")) {
    if (const XNode* borders = pr->Child("tblBorders")) t->bordered = TblHasVisibleBorders(*borders);
    if (const XNode* layout = pr->Child("tblLayout")) {
      if (base::EqualFoldAscii(base::TrimSpace(layout->Attr("type")), "fixed")) t->layout = "fixed";
    }
  }
  t->sig_table = !t->bordered;
  if (const XNode* grid = tbl.Child("tblGrid")) {
    for (const XNode& col : grid->Children()) {
      if (col.name != "gridCol") continue;
      auto w = IntAttr(col, "w");
      // An unreadable or non-positive width is kept as 0, not skipped, so later columns keep their
      // index.
      t->grid.push_back(w && *w > 0 ? *w : 0);
    }
  }
  bool all_header = true;
  for (const XNode& tr : tbl.Children()) {
    // Leaves a partial table behind. The callers check the budget after the block and refuse the
    // read or drop the part, so it does not pass for a complete one.
    if (state && state->OverBudget()) break;
    if (tr.name != "tr") continue;
    bool header = false;
    if (const XNode* trpr = tr.Child("trPr")) header = trpr->Child("tblHeader") != nullptr;
    std::vector<DocCell> cells;
    for (const XNode& tc : tr.Children()) {
      if (state && state->OverBudget()) break;
      if (tc.name == "tc") cells.push_back(ParseDocxCell(tc));
    }
    // Rows without cells are dropped before the header count, so they neither add to the header
    // rows nor end them.
    if (cells.empty()) continue;
    // Only the unbroken run of header rows at the top counts: flags yes, yes, no, yes give 2.
    if (header && all_header) {
      ++t->header_rows;
    } else {
      all_header = false;
    }
    t->rows.push_back(std::move(cells));
  }
  return t;
}

DocCell DocxParser::ParseDocxCell(const XNode& tc) const {
  DocCell cell;
  if (const XNode* pr = tc.Child("tcPr")) {
    if (const XNode* span = pr->Child("gridSpan")) {
      if (auto v = IntAttr(*span, "val"); v && *v > 1) cell.grid_span = *v;
    }
    if (const XNode* vm = pr->Child("vMerge")) {
      if (base::EqualFoldAscii(base::TrimSpace(vm->Attr("val")), "restart")) {
        cell.v_merge_start = true;
      } else {
        // A vMerge without a value means "continue" in the format, so anything but "restart" joins
        // the cell above.
        cell.v_merge_cont = true;
      }
    }
    if (const XNode* shd = pr->Child("shd")) cell.shading = SafeColorHex(shd->Attr("fill"));
  }
  for (const XNode* block : BodyBlocks(tc)) {
    if (state && state->OverBudget()) break;
    // A nested table comes back through ParseDocxTable to this method, so cells are built, and
    // charged, from the inside out.
    cell.paras.push_back(block->name == "p" ? ParseParagraphNode(*block) : TableParagraph(*block));
  }
  if (state && state->budget) {
    // Charged as the cells are made, so one huge table stops early.
    size_t bytes = sizeof(DocCell) + CellOwnBytes(cell);
    for (const Paragraph& p : cell.paras) {
      // The cells of a nested table have already charged themselves in their own calls, so adding
      // them here would count them twice.
      if (!p.table) bytes += ParagraphOwnBytes(p);
    }
    state->budget->Charge(bytes);
    state->block_charged += bytes;
  }
  return cell;
}

// Unknown and missing types become "default", so two such references share one map entry and the
// later one that can be read wins.
std::string HdrTypeOf(const XNode& reference) {
  std::string t = base::ToLowerAscii(base::TrimSpace(reference.Attr("type")));
  if (t == "first" || t == "even") return t;
  return "default";
}

std::shared_ptr<SectProps> DocxParser::ParseSectPr(const XNode* sect_pr) const {
  if (!sect_pr) return nullptr;
  auto s = std::make_shared<SectProps>();
  if (const XNode* sz = sect_pr->Child("pgSz")) {
    auto w = IntAttr(*sz, "w");
    auto h = IntAttr(*sz, "h");
    // Both sides must be valid, otherwise neither is stored and the section keeps its default
    // size.
    if (w && h && *w > 0 && *h > 0) {
      // Orientation is taken from the numbers, not from an attribute. A sheet of 16838 by 11906 is
      // stored as 11906 by 16838 with "landscape", and WriteSectPr swaps the sides back.
      if (*h < *w) {
        s->orient = "landscape";
        s->pg_sz_w = *h;
        s->pg_sz_h = *w;
      } else {
        s->pg_sz_w = *w;
        s->pg_sz_h = *h;
      }
    }
  }
  if (const XNode* mar = sect_pr->Child("pgMar")) {
    auto set = [&](std::string_view name, int64_t& field) {
      // A margin that is absent or unreadable keeps the default of its field, so it can still be
      // told from an explicit 0 where that default is negative.
      if (auto v = IntAttr(*mar, name)) field = *v;
    };
    set("top", s->pg_mar_top);
    set("right", s->pg_mar_right);
    set("bottom", s->pg_mar_bottom);
    set("left", s->pg_mar_left);
    set("header", s->pg_mar_header);
    set("footer", s->pg_mar_footer);
    set("gutter", s->pg_mar_gutter);
  }
  s->title_pg = sect_pr->Child("titlePg") != nullptr;
  for (const XNode& ref : sect_pr->Children()) {
    if (ref.name != "headerReference") continue;
    if (auto paras = ReadHdrFtrPart(ref.Attr("id"))) s->headers[HdrTypeOf(ref)] = std::move(*paras);
  }
  for (const XNode& ref : sect_pr->Children()) {
    if (ref.name != "footerReference") continue;
    if (auto paras = ReadHdrFtrPart(ref.Attr("id"))) s->footers[HdrTypeOf(ref)] = std::move(*paras);
  }
  return s;
}

// Resolves a relationship id to a header or footer part and reads its paragraphs. The result is
// empty when the id, target or part is missing, the part is malformed, or the budget runs out. The
// caller then leaves that header or footer out.
std::optional<SharedParagraphs> DocxParser::ReadHdrFtrPart(std::string_view rid) const {
  if (!rels || !parts) return std::nullopt;
  auto rel = rels->find(rid);
  if (rel == rels->end() || rel->second.target.empty()) return std::nullopt;
  std::string_view target = rel->second.target;
  if (target.starts_with('/')) target.remove_prefix(1);
  // "header1.xml", "word/header1.xml" and "/word/header1.xml" all lead to "word/header1.xml", the
  // form in which the part table is keyed.
  std::string name = NormalizePartName(target.starts_with("word/") ? std::string(target)
                                                                   : "word/" + std::string(target));
  auto part = parts->find(name);
  if (part == parts->end()) return std::nullopt;

  // The same part under the same relationships reads the same: parse it once.
  std::string key = name + '\0' + std::to_string(reinterpret_cast<uintptr_t>(rels.get()));
  if (state) {
    // Failures are remembered as well, so a damaged part named by many sections is not read again
    // for each.
    if (auto done = state->hdr_ftr_done.find(key); done != state->hdr_ftr_done.end()) {
      return done->second;
    }
    // Tested by name and not by key: a nested read may run under merged relationships, whose
    // address gives another key for the same part.
    if (state->hdr_ftr_reading.contains(name)) return std::nullopt;  // a part showing itself
  }

  // The copy shares this parser's state and differs in its relationships, so ids inside the part
  // resolve against the part's own list.
  DocxParser sub = *this;
  size_t slash = name.rfind('/');
  std::string own_rels_name =
      "word/_rels/" + (slash == std::string::npos ? name : name.substr(slash + 1)) + ".rels";
  if (auto own = parts->find(own_rels_name); own != parts->end()) {
    // The part's own relationships over a copy of the reader's: both are
    // held while the read lasts.
    ReadBudget* budget = state ? state->budget : nullptr;
    DocxRels own_rels = ParseDocRels(own->second, budget);
    // Charged before the copy is made. Returning here needs no clean-up, because the name enters
    // hdr_ftr_reading further down.
    if (budget && !budget->Charge(DocxRelsBytes(*rels))) return std::nullopt;
    auto merged = std::make_shared<DocxRels>(*rels);
    // On equal ids the part's own entry replaces the inherited one.
    for (auto& [id, t] : own_rels) (*merged)[id] = std::move(t);
    sub.rels = merged;
    // Keeps the map alive, because its address is part of the cache key. Once freed, the address
    // could be reused by another map and an old result returned for the wrong relationships.
    if (state) state->rels_kept.push_back(merged);
  }

  // Read one child of the root at a time; a part that turns out not to be
  // well-formed gives nothing, as if it had been refused whole.
  ReadBudget* budget = state ? state->budget : nullptr;
  XmlChildReader reader(part->second, "", budget);
  if (state) state->hdr_ftr_reading.insert(name);
  std::vector<Paragraph> paras;
  bool ok = true;
  // A header can be read in the middle of a body block, when a paragraph holds section properties.
  // The loop below resets the counter, so the outer block's sum is saved here and put back
  // afterwards.
  size_t outer_charged = state ? state->block_charged : 0;
  while (true) {
    auto child = reader.Next();
    if (!child) {
      ok = false;
      break;
    }
    if (*child == nullptr) break;
    std::vector<const XNode*> blocks;
    if ((*child)->name == "p" || (*child)->name == "tbl" || (*child)->name == "sectPr") {
      blocks.push_back(*child);
    } else if ((*child)->name == "AlternateContent") {
      const XNode* branch = AlternateBranch(**child);
      blocks = SectionBlocks(branch ? *branch : **child);
    } else {
      blocks = SectionBlocks(**child);
    }
    for (const XNode* block : blocks) {
      if (state && state->OverBudget()) break;
      if (state) state->block_charged = 0;
      Paragraph p;
      if (block->name == "p") {
        p = sub.ParseParagraphNode(*block);
      } else if (block->name == "tbl") {
        p = sub.TableParagraph(*block);
      } else {
        // Section properties have no meaning inside a header or footer and leave no paragraph.
        continue;
      }
      if (budget) {
        // The slot in the vector is added here, since this loop does not charge for room ahead of
        // time as ParseDocument does.
        size_t bytes = ModelBytes(p) + sizeof(Paragraph);
        size_t charged = state->block_charged;
        budget->Charge(bytes > charged ? bytes - charged : 0);
      }
      paras.push_back(std::move(p));
    }
  }
  if (state) state->block_charged = outer_charged;
  // Paragraphs read before the failure are thrown away. Both ways out erase the name from
  // hdr_ftr_reading, or later references would be taken for a part inside itself.
  if (!ok || (state && state->OverBudget())) {
    if (state) {
      state->hdr_ftr_reading.erase(name);
      state->hdr_ftr_done.emplace(key, std::nullopt);
    }
    return std::nullopt;
  }
  SharedParagraphs out(std::move(paras));
  if (state) {
    state->hdr_ftr_reading.erase(name);
    state->hdr_ftr_done.emplace(key, out);
  }
  return out;
}

}  // namespace quorel::document
