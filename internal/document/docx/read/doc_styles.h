#pragma once
// Which paragraph styles make a heading, read from a package's styles part:
// the small table the DOCX reader and the live-edit checks decide headings
// with. Pure.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorel::document {

class ReadBudget;
class XNode;

struct DocxStyle {
  std::string id;
  std::string name;
  std::string type;
  std::string based_on;
  bool bold = false;
  bool has_bold = false;
  int64_t outline_lvl = -1;  // -1: the style gives none
};

using DocStyles = std::map<std::string, DocxStyle, std::less<>>;

// The styles by id; absent or malformed data gives an empty table. The part
// is read one child of the root at a time; with a budget, that child and the
// table are charged to it, and once the budget is passed the table is empty
// and the budget tells so.
DocStyles ParseDocStyles(std::string_view data, ReadBudget* budget = nullptr);

struct HeadingInfo {
  int64_t level = 0;  // 0: not a heading; else 1 to 4
  bool bold = false;
};
// The heading level a paragraph style gives, walking its bases (name before
// outline level at each step; a base's bold replaces a derived style's).
HeadingInfo HeadingStyle(const DocStyles& styles, std::string_view style_id);

// 1 to 4 for "heading N" / "заголовок N" / a title, else 0.
int64_t HeadingLevelFromName(std::string_view name, std::string_view id);

struct BoldProp {
  bool bold = false;
  bool has = false;
};
// The `w:b` of run properties; an unrecognised value counts as bold off.
BoldProp ParseBoldProp(const XNode* rpr);

}  // namespace quorel::document
