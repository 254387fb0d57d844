#include "internal/document/docx/read/relationships.h"

#include "internal/base/text.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {

DocxRels ParseDocRels(std::string_view data) {
  DocxRels rels;
  if (data.empty()) return rels;
  auto tree = ParseXmlTree(data);
  if (!tree) return rels;
  for (const XNode& rel : tree->Root()->Children()) {
    if (rel.name != "Relationship") continue;
    std::string_view id = rel.Attr("Id");
    if (id.empty()) continue;
    rels[std::string(id)] = DocxRelTarget{
        .target = std::string(rel.Attr("Target")),
        .external = base::EqualFoldAscii(rel.Attr("TargetMode"), "External"),
        .type = std::string(rel.Attr("Type")),
    };
  }
  return rels;
}

}  // namespace quorel::document
