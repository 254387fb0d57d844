/*
 * Walks a subtree in document order and appends what a reader would see to one shared string; a
 * separate helper names page fields from their instruction text.
 */
#include "internal/document/docx/read/visible_text.h"

#include <re2/re2.h>

#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {
namespace {

// Word boundaries in the ASCII sense, as RE2's \b.
const RE2& PageFieldNumRe() {
  // Compiled once, on first use, and shared by later calls.
  static const RE2 re("\\bNUMPAGES\\b");
  return re;
}
const RE2& PageFieldRe() {
  static const RE2 re("\\bPAGE\\b");
  return re;
}

}  // namespace

void CollectVisibleText(const XNode& element, bool include_deleted, std::string& out) {
  // Depth is bounded by the tree's own cap.
  for (const XNode& c : element.Children()) {
    std::string_view n = c.name;
    if (n == "t") {
      out += c.text;
    } else if (n == "br" || n == "cr") {
      out += '\n';
    } else if (n == "tab") {
      out += '\t';
    } else if (n == "noBreakHyphen") {
      out += '-';
    } else if (n == "delText") {
      if (include_deleted) out += c.text;
    } else if (n == "del") {
      // Skipping the whole subtree also drops ordinary t elements inside a deletion.
      if (include_deleted) CollectVisibleText(c, include_deleted, out);
    } else if (n == "rPr" || n == "pPr" || n == "fldChar" || n == "instrText" ||
               n == "delInstrText" || n == "pPrChange" || n == "rPrChange") {
      // nothing readable
    } else {
      // Elements not named above are walked through, so text inside runs or other wrappers is
      // still found.
      CollectVisibleText(c, include_deleted, out);
    }
  }
}

std::string VisibleText(const XNode* element, bool include_deleted) {
  std::string out;
  if (element) CollectVisibleText(*element, include_deleted, out);
  return out;
}

std::string FieldNameFromInstr(std::string_view instruction) {
  std::string upper(instruction);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The word boundary keeps PAGE from matching inside NUMPAGES, so the order matters only when an
  // instruction holds both words: NUMPAGES wins.
  if (RE2::PartialMatch(upper, PageFieldNumRe())) return "NUMPAGES";
  if (RE2::PartialMatch(upper, PageFieldRe())) return "PAGE";
  return {};
}

}  // namespace quorel::document
