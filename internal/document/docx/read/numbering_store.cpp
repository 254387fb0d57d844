/*
 * Reads a numbering part into two maps, abstract numberings and numberings, keyed by their ids.
 * NumberingStore::Parse hands each child of the root to ParseAbstractNum or ParseNum, which build
 * on ParseLevel and ParseLevelOverride; an element whose id or level index cannot be had yields
 * nothing and is left out. The estimated memory of each entry is charged as it is stored, and a
 * failed read leaves the store empty.
 */
#include "internal/document/docx/read/numbering_store.h"

#include "internal/base/text.h"
#include "internal/document/docx/read/read_budget.h"
#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_child_reader.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {
namespace {

// The heap a level holds beyond its object.
size_t LevelHeap(const Level& l) {
  size_t n = StringHeapBytes(l.num_fmt) + StringHeapBytes(l.lvl_text);
  if (l.lvl_jc) n += StringHeapBytes(*l.lvl_jc);
  if (l.suff) n += StringHeapBytes(*l.suff);
  if (l.ppr) n += HeapBytes(*l.ppr);
  if (l.rpr) n += HeapBytes(*l.rpr);
  return n;
}

// Estimates one map entry: its tree node, the key and value pair, and the heap below them. The
// levels sit in a map of their own, so each is counted the same way.
size_t AbstractBytes(const AbstractNum& a) {
  size_t n = kMapNodeBytes + sizeof(std::pair<const int64_t, AbstractNum>) +
             StringHeapBytes(a.multi_level_type);
  for (const auto& [ilvl, l] : a.levels) {
    n += kMapNodeBytes + sizeof(std::pair<const int64_t, Level>) + LevelHeap(l);
  }
  return n;
}

size_t NumBytes(const Num& num) {
  size_t n = kMapNodeBytes + sizeof(std::pair<const int64_t, Num>);
  for (const auto& [ilvl, o] : num.level_overrides) {
    n += kMapNodeBytes + sizeof(std::pair<const int64_t, LevelOverride>);
    // The override's Level lies inside the optional and is already in the sizeof above, so only
    // its heap is added.
    if (o.override_level) n += LevelHeap(*o.override_level);
  }
  return n;
}

}  // namespace

// Children are matched by name in whatever order they come. The optional fields stay unset when
// their element is absent, which keeps that case apart from an element with an empty value.
std::optional<Level> ParseLevel(const XNode& e) {
  auto ilvl = IntAttr(e, "ilvl");
  if (!ilvl) return std::nullopt;
  Level l;
  l.ilvl = *ilvl;
  for (const XNode& c : e.Children()) {
    if (c.name == "pPr") {
      l.ppr = ParseStylePPr(&c);
    } else if (c.name == "rPr") {
      l.rpr = ParseStyleRPr(&c);
    } else if (c.name == "suff") {
      l.suff = std::string(c.Attr("val"));
    } else if (c.name == "lvlJc") {
      l.lvl_jc = std::string(c.Attr("val"));
    } else if (c.name == "start") {
      // A start that does not read as a number leaves the field unset, not 0.
      if (auto v = IntAttr(c, "val")) l.start = *v;
    } else if (c.name == "numFmt") {
      l.num_fmt = c.Attr("val");
    } else if (c.name == "lvlText") {
      l.lvl_text = c.Attr("val");
    }
  }
  return l;
}

std::optional<LevelOverride> ParseLevelOverride(const XNode& e) {
  auto ilvl = IntAttr(e, "ilvl");
  if (!ilvl) return std::nullopt;
  LevelOverride o;
  o.ilvl = *ilvl;
  for (const XNode& c : e.Children()) {
    if (c.name == "lvl") {
      o.override_level = ParseLevel(c);
    } else if (c.name == "startOverride") {
      if (auto v = IntAttr(c, "val")) o.start_override = *v;
    }
  }
  return o;
}

std::optional<AbstractNum> ParseAbstractNum(const XNode& e) {
  auto id = IntAttr(e, "abstractNumId");
  if (!id) return std::nullopt;
  AbstractNum a;
  a.abstract_num_id = *id;
  for (const XNode& c : e.Children()) {
    if (c.name == "lvl") {
      // A repeated ilvl replaces the level read before it.
      if (auto l = ParseLevel(c)) a.levels[l->ilvl] = std::move(*l);
    } else if (c.name == "multiLevelType") {
      a.multi_level_type = c.Attr("val");
    }
  }
  return a;
}

std::optional<Num> ParseNum(const XNode& e) {
  auto id = IntAttr(e, "numId");
  if (!id) return std::nullopt;
  Num n;
  n.num_id = *id;
  for (const XNode& c : e.Children()) {
    if (c.name == "lvlOverride") {
      if (auto o = ParseLevelOverride(c)) n.level_overrides[o->ilvl] = std::move(*o);
    } else if (c.name == "abstractNumId") {
      if (auto v = IntAttr(c, "val")) {
        n.abstract_num_id = *v;
        // Tells a reference to abstract numbering 0 from no reference at all, as abstract_num_id
        // is 0 in both cases.
        n.has_abstract_id = true;
      }
    }
  }
  return n;
}

base::Result<> NumberingStore::Parse(std::string_view data, ReadBudget* budget) {
  abstract_nums_.clear();
  nums_.clear();
  if (base::TrimSpace(data).empty()) return base::Ok();
  StoreCharge charge(budget);
  auto read = ForEachRootChild(data, budget, [&](const XNode& c) {
    if (c.name == "num") {
      auto n = ParseNum(c);
      if (!n) return;
      auto [it, added] = nums_.try_emplace(n->num_id);
      // A repeated id replaces the earlier entry, so that entry's size is given back: 300 bytes
      // replaced by 200 is Replace(300, 200), while a new id passes 0 as the old size. Both sizes
      // must be taken before the move below empties the parsed value.
      charge.Replace(added ? 0 : NumBytes(it->second), NumBytes(*n));
      it->second = std::move(*n);
    } else if (c.name == "abstractNum") {
      auto a = ParseAbstractNum(c);
      if (!a) return;
      auto [it, added] = abstract_nums_.try_emplace(a->abstract_num_id);
      charge.Replace(added ? 0 : AbstractBytes(it->second), AbstractBytes(*a));
      it->second = std::move(*a);
    }
  });
  // Children read before the fault are already in the maps, so the charge and both maps are undone
  // together.
  if (!read) {
    charge.Drop();
    abstract_nums_.clear();
    nums_.clear();
    // The budget's refusal is passed on as it is; another error gets the numbering prefix and is
    // kept as the cause.
    if (budget && budget->Exceeded()) return std::unexpected(read.error());
    return std::unexpected(
        base::Error::WithCause("numbering: parse xml: " + read.error().What(), read.error()));
  }
  return base::Ok();
}

}  // namespace quorel::document
