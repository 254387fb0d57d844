/*
 * Reads a relationships part into a map keyed by Id, charging entries to the budget as they are
 * added or replaced. The result is whole or empty: when reading fails, the entries and their
 * charge are dropped together.
 */
#include "internal/document/docx/read/relationships.h"

#include "internal/base/text.h"
#include "internal/document/docx/read/read_budget.h"
#include "internal/document/docx/read/xml_child_reader.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {
namespace {

size_t EntryBytes(const std::string& id, const DocxRelTarget& t) {
  return kMapNodeBytes + sizeof(DocxRels::value_type) + StringHeapBytes(id) +
         StringHeapBytes(t.target) + StringHeapBytes(t.type);
}

}  // namespace

DocxRels ParseDocRels(std::string_view data, ReadBudget* budget) {
  DocxRels rels;
  if (data.empty()) return rels;
  StoreCharge charge(budget);
  auto read = ForEachRootChild(data, budget, [&](const XNode& rel) {
    if (rel.name != "Relationship") return;
    std::string_view id = rel.Attr("Id");
    if (id.empty()) return;
    DocxRelTarget t{
        .target = std::string(rel.Attr("Target")),
        .external = base::EqualFoldAscii(rel.Attr("TargetMode"), "External"),
        .type = std::string(rel.Attr("Type")),
    };
    // A repeated Id keeps its last entry, with the old size released as the new one is charged.
    // Both sizes must be taken before the move, which overwrites the old entry and empties t.
    auto [it, added] = rels.try_emplace(std::string(id));
    charge.Replace(added ? 0 : EntryBytes(it->first, it->second), EntryBytes(it->first, t));
    it->second = std::move(t);
  });
  if (!read) {
    charge.Drop();
    rels.clear();
  }
  return rels;
}

size_t DocxRelsBytes(const DocxRels& rels) {
  size_t n = 0;
  for (const auto& [id, t] : rels) n += EntryBytes(id, t);
  return n;
}

}  // namespace quorel::document
