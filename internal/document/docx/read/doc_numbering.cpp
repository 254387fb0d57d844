/*
 * Reads list formats from a numbering part into two maps and looks them up in two steps, from
 * numbering id to abstract id and from there to the levels. Parsing visits the root's children one
 * by one and charges what it stores to the budget as it goes. Since the link is resolved at
 * lookup, num and abstractNum elements may come in either order.
 */
#include "internal/document/docx/read/doc_numbering.h"

#include "internal/document/docx/read/read_budget.h"
#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_child_reader.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {
namespace {

// One abstract numbering's entry with its levels.
size_t LevelsBytes(const std::map<int64_t, std::string>& levels) {
  size_t n = kMapNodeBytes + sizeof(std::pair<const int64_t, std::map<int64_t, std::string>>);
  for (const auto& [ilvl, fmt] : levels) {
    n += kMapNodeBytes + sizeof(std::pair<const int64_t, std::string>) + StringHeapBytes(fmt);
  }
  return n;
}

}  // namespace

std::string NumberingInfo::FmtFor(int64_t num_id, int64_t ilvl) const {
  auto n = num_to_abstract.find(num_id);
  if (n == num_to_abstract.end()) return {};
  auto a = abstract.find(n->second);
  if (a == abstract.end()) return {};
  // An empty format counts as missing: if level 3 has no numFmt and level 0 is "bullet", asking
  // for level 3 gives "bullet".
  if (auto l = a->second.find(ilvl); l != a->second.end() && !l->second.empty()) return l->second;
  if (auto l = a->second.find(0); l != a->second.end()) return l->second;
  return {};
}

NumberingInfo ParseDocNumbering(std::string_view data, ReadBudget* budget) {
  NumberingInfo info;
  if (data.empty()) return info;
  StoreCharge charge(budget);
  auto read = ForEachRootChild(data, budget, [&](const XNode& e) {
    if (e.name == "num") {
      auto id = PlainIntAttr(e, "numId");
      if (!id) return;
      if (const XNode* a = e.Child("abstractNumId")) {
        if (auto abs = PlainIntAttr(*a, "val")) {
          auto [it, added] = info.num_to_abstract.insert_or_assign(*id, *abs);
          // A repeated numId overwrites the value in its existing node, so it adds no bytes.
          if (added) charge.Add(kMapNodeBytes + sizeof(*it));
        }
      }
    } else if (e.name == "abstractNum") {
      auto id = PlainIntAttr(e, "abstractNumId");
      if (!id) return;
      std::map<int64_t, std::string> levels;
      for (const XNode& lvl : e.Children()) {
        if (lvl.name != "lvl") continue;
        auto ilvl = PlainIntAttr(lvl, "ilvl");
        if (!ilvl) continue;
        const XNode* fmt = lvl.Child("numFmt");
        levels[*ilvl] = fmt ? std::string(fmt->Attr("val")) : std::string();
      }
      auto [it, added] = info.abstract.try_emplace(*id);
      // Both sizes must be taken before the move below, which replaces the old levels and empties
      // the new ones.
      charge.Replace(added ? 0 : LevelsBytes(it->second), LevelsBytes(levels));
      it->second = std::move(levels);
    }
  });
  if (!read) {
    // A failure midway may leave some entries behind; the maps and their charge are given up
    // together.
    charge.Drop();
    info = NumberingInfo{};
  }
  return info;
}

}  // namespace quorel::document
