#pragma once
// The relationships of one package part, by their Id: where a link, picture,
// header or footer of the part points. Pure.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace quorel::document {

class ReadBudget;

struct DocxRelTarget {
  std::string target;     // the Target attribute as written
  bool external = false;  // TargetMode "External", any case
  std::string type;       // the Type attribute
};

using DocxRels = std::map<std::string, DocxRelTarget, std::less<>>;

// The Relationship children of the root by Id (a later Id replaces an
// earlier; an empty Id is skipped). Never fails: absent or malformed data
// gives an empty map. The part is read one child of the root at a time;
// with a budget, that child and the map are charged to it, and once the
// budget is passed the map is empty and the budget tells so.
DocxRels ParseDocRels(std::string_view data, ReadBudget* budget = nullptr);

// The memory the map holds, as a budget charges it.
size_t DocxRelsBytes(const DocxRels& rels);

}  // namespace quorel::document
