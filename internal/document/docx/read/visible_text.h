#pragma once
// The readable text of a WordprocessingML subtree, and page-number fields
// told from their instruction.

#include <string>
#include <string_view>

namespace quorel::document {

class XNode;

// Text, breaks, tabs and non-breaking hyphens below `element`; deleted
// revisions only when `include_deleted`. "" for no element.
std::string VisibleText(const XNode* element, bool include_deleted);
void CollectVisibleText(const XNode& element, bool include_deleted, std::string& out);

// "NUMPAGES" or "PAGE" when the upper-cased instruction holds that word,
// else "".
std::string FieldNameFromInstr(std::string_view instruction);

}  // namespace quorel::document
