#include "internal/document/docx/read/doc_numbering.h"

#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {

std::string NumberingInfo::FmtFor(int64_t num_id, int64_t ilvl) const {
  auto n = num_to_abstract.find(num_id);
  if (n == num_to_abstract.end()) return {};
  auto a = abstract.find(n->second);
  if (a == abstract.end()) return {};
  if (auto l = a->second.find(ilvl); l != a->second.end() && !l->second.empty()) return l->second;
  if (auto l = a->second.find(0); l != a->second.end()) return l->second;
  return {};
}

NumberingInfo ParseDocNumbering(std::string_view data) {
  NumberingInfo info;
  if (data.empty()) return info;
  auto tree = ParseXmlTree(data);
  if (!tree) return info;
  for (const XNode& e : tree->Root()->Children()) {
    if (e.name == "num") {
      auto id = PlainIntAttr(e, "numId");
      if (!id) continue;
      if (const XNode* a = e.Child("abstractNumId")) {
        if (auto abs = PlainIntAttr(*a, "val")) info.num_to_abstract[*id] = *abs;
      }
    } else if (e.name == "abstractNum") {
      auto id = PlainIntAttr(e, "abstractNumId");
      if (!id) continue;
      std::map<int64_t, std::string> levels;
      for (const XNode& lvl : e.Children()) {
        if (lvl.name != "lvl") continue;
        auto ilvl = PlainIntAttr(lvl, "ilvl");
        if (!ilvl) continue;
        const XNode* fmt = lvl.Child("numFmt");
        levels[*ilvl] = fmt ? std::string(fmt->Attr("val")) : std::string();
      }
      info.abstract[*id] = std::move(levels);
    }
  }
  return info;
}

}  // namespace quorel::document
