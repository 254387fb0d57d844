#pragma once
// The number format of each list level, read from a package's numbering
// part: enough to tell a bulleted from a numbered paragraph. Pure.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorel::document {

class ReadBudget;

struct NumberingInfo {
  std::map<int64_t, std::map<int64_t, std::string>> abstract;  // abstract id -> level -> numFmt
  std::map<int64_t, int64_t> num_to_abstract;

  // The format of level `ilvl` of the numbering `num_id`, else of its level
  // 0; empty when the numbering is unknown.
  std::string FmtFor(int64_t num_id, int64_t ilvl) const;
};

// Absent or malformed data gives empty maps. The part is read one child of
// the root at a time; with a budget, that child and the maps are charged to
// it, and once the budget is passed they are empty and the budget tells so.
NumberingInfo ParseDocNumbering(std::string_view data, ReadBudget* budget = nullptr);

}  // namespace quorel::document
