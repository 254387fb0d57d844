#include "internal/document/docx/read/numbering_store.h"

#include "internal/base/text.h"
#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {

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
        n.has_abstract_id = true;
      }
    }
  }
  return n;
}

base::Result<> NumberingStore::Parse(std::string_view data) {
  abstract_nums_.clear();
  nums_.clear();
  if (base::TrimSpace(data).empty()) return base::Ok();
  auto tree = ParseXmlTree(data);
  if (!tree) {
    return std::unexpected(
        base::Error::WithCause("numbering: parse xml: " + tree.error().What(), tree.error()));
  }
  for (const XNode& c : tree->Root()->Children()) {
    if (c.name == "num") {
      if (auto n = ParseNum(c)) nums_[n->num_id] = std::move(*n);
    } else if (c.name == "abstractNum") {
      if (auto a = ParseAbstractNum(c)) abstract_nums_[a->abstract_num_id] = std::move(*a);
    }
  }
  return base::Ok();
}

}  // namespace quorel::document
