#pragma once
// The relationships of one package part, by their Id: where a link, picture,
// header or footer of the part points. Pure.

#include <map>
#include <string>
#include <string_view>

namespace quorel::document {

struct DocxRelTarget {
  std::string target;     // the Target attribute as written
  bool external = false;  // TargetMode "External", any case
  std::string type;       // the Type attribute
};

using DocxRels = std::map<std::string, DocxRelTarget, std::less<>>;

// The Relationship children of the root by Id (a later Id replaces an
// earlier; an empty Id is skipped). Never fails: absent or malformed data
// gives an empty map.
DocxRels ParseDocRels(std::string_view data);

}  // namespace quorel::document
