/*
 * Builds a table of styles from a styles part and decides from it which styles are headings.
 * Parsing keeps the few properties that decision needs, and the heading walk then follows basedOn
 * links through the table, trying the name and id first and the outline level second. Links are
 * followed at lookup, so a style may come before its base in the part.
 */
#include "internal/document/docx/read/doc_styles.h"

#include <set>

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/document/docx/read/read_budget.h"
#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_child_reader.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {
namespace {

const RE2& HeadingNumRe() {
  static const RE2 re("(?i)(?:heading|заголовок)\\s*([1-9])");
  return re;
}

size_t EntryBytes(const std::string& id, const DocxStyle& s) {
  return kMapNodeBytes + sizeof(DocStyles::value_type) + StringHeapBytes(id) +
         StringHeapBytes(s.id) + StringHeapBytes(s.name) + StringHeapBytes(s.type) +
         StringHeapBytes(s.based_on);
}

}  // namespace

BoldProp ParseBoldProp(const XNode* rpr) {
  if (!rpr) return {};
  const XNode* b = rpr->Child("b");
  if (!b) return {};
  std::string v = base::ToLowerAscii(base::TrimSpace(b->Attr("val")));
  // A bare b element has an empty value and means on; other words, such as "off", mean off but
  // still set the has flag.
  bool on = v.empty() || v == "true" || v == "1" || v == "on";
  return {on, true};
}

DocStyles ParseDocStyles(std::string_view data, ReadBudget* budget) {
  DocStyles styles;
  if (data.empty()) return styles;
  StoreCharge charge(budget);
  auto read = ForEachRootChild(data, budget, [&](const XNode& st) {
    if (st.name != "style") return;
    DocxStyle s;
    s.id = st.Attr("styleId");
    if (s.id.empty()) return;
    s.type = st.Attr("type");
    for (const XNode& c : st.Children()) {
      if (c.name == "pPr") {
        if (const XNode* o = c.Child("outlineLvl")) {
          if (auto v = PlainIntAttr(*o, "val")) s.outline_lvl = *v;
        }
      } else if (c.name == "rPr") {
        BoldProp b = ParseBoldProp(&c);
        s.bold = b.bold;
        s.has_bold = b.has;
      } else if (c.name == "name") {
        s.name = c.Attr("val");
      } else if (c.name == "basedOn") {
        s.based_on = c.Attr("val");
      }
    }
    auto [it, added] = styles.try_emplace(s.id);
    // The charge compares the old entry with the new one, so it must come before the move that
    // overwrites the one and empties the other.
    charge.Replace(added ? 0 : EntryBytes(it->first, it->second), EntryBytes(it->first, s));
    it->second = std::move(s);
  });
  if (!read) {
    charge.Drop();
    styles.clear();
  }
  return styles;
}

int64_t HeadingLevelFromName(std::string_view name, std::string_view id) {
  std::string joined = base::ToLowerText(std::string(name) + " " + std::string(id));
  int level = 0;
  // The digit may come from the name or the id, with or without a space before it: "heading 7"
  // matches 7 and is capped to 4.
  if (RE2::PartialMatch(joined, HeadingNumRe(), &level)) return std::min(level, 4);
  std::string_view j = joined;
  if (j.starts_with("title") || j.starts_with("заголовок ") ||
      j.find(" title ") != std::string_view::npos) {
    return 1;
  }
  return 0;
}

HeadingInfo HeadingStyle(const DocStyles& styles, std::string_view style_id) {
  bool bold = false;
  std::set<std::string, std::less<>> visited;
  std::string id(style_id);
  while (true) {
    // The visited set ends a loop such as A based on B based on A, which gives level 0.
    if (id.empty() || visited.contains(id)) return {};
    auto it = styles.find(id);
    if (it == styles.end()) return {};
    visited.insert(id);
    const DocxStyle& s = it->second;
    if (s.has_bold) bold = s.bold;
    if (int64_t level = HeadingLevelFromName(s.name, s.id); level > 0) return {level, bold};
    // An outline level of 2 gives heading 3, while 9 or the unset -1 moves on to the base.
    if (s.outline_lvl >= 0 && s.outline_lvl <= 8) {
      return {std::min<int64_t>(s.outline_lvl + 1, 4), bold};
    }
    id = s.based_on;
  }
}

}  // namespace quorel::document
