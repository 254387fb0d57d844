#pragma once
// The full style store of a package: document defaults and every style with
// its run and paragraph properties, "absent" told apart from "present".
// Built when a document is opened for live editing; plain values.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::document {

class ReadBudget;
class XNode;

struct ColorVal {
  std::optional<std::string> val, theme_color, theme_tint, theme_shade;
};

struct FontVal {
  std::optional<std::string> ascii, h_ansi, east_asia, cs;
  std::optional<std::string> ascii_theme, h_ansi_theme, east_asia_theme, cs_theme;
};

struct RPr {
  std::optional<bool> bold, italic;
  std::optional<std::string> underline;
  std::optional<bool> strike;
  std::optional<ColorVal> color;
  std::optional<FontVal> font;
  std::optional<int64_t> size_half;
  bool has_small_caps = false;
  bool has_caps = false;
  bool has_kern = false;
  bool has_run_spacing = false;
  bool has_sz_cs = false;
};

struct NumPrRef {
  int64_t num_id = 0;
  bool num_id_set = false;
  int64_t ilvl = 0;
  bool ilvl_set = false;
};

struct PPr {
  std::optional<std::string> jc;
  std::optional<int64_t> ind_left, ind_first_line, spacing_before, spacing_after;
  std::optional<bool> keep_next;
  std::optional<int64_t> outline_lvl;
  std::optional<NumPrRef> num_pr;
};

struct DocDefaults {
  std::optional<RPr> rpr;
  std::optional<PPr> ppr;
};

struct WStyle {
  std::string id;
  std::string type;
  std::string name;
  bool is_default = false;
  bool default_set = false;
  std::string based_on;
  std::string next;
  std::string link;
  std::optional<bool> hidden;
  std::optional<bool> semi_hidden;
  bool unhide_when_used = false;
  bool q_format = false;
  int64_t ui_priority = 0;
  bool ui_priority_set = false;
  std::optional<RPr> rpr;
  std::optional<PPr> ppr;
};

class StyleStore {
 public:
  // Fills the store from a styles part, after emptying it. White space only:
  // empty, no error; malformed: empty and "styles: parse xml: <cause>".
  // The part is read one child of the root at a time; with a budget, that
  // child and the store are charged to it, and once the budget is passed the
  // store is empty and the error is the budget's refusal.
  base::Result<> Parse(std::string_view data, ReadBudget* budget = nullptr);

  const std::optional<DocDefaults>& Defaults() const { return doc_defaults_; }
  const std::map<std::string, WStyle, std::less<>>& Styles() const { return styles_; }
  // By type and name ("paragraph", "heading 1"); only styles with both.
  const WStyle* ByNameType(std::string_view type, std::string_view name) const;
  size_t Len() const { return styles_.size(); }

 private:
  std::optional<DocDefaults> doc_defaults_;
  std::map<std::string, WStyle, std::less<>> styles_;
  std::map<std::string, WStyle, std::less<>> by_name_type_;  // type + '\0' + name
};

// One element each; nullopt for a missing element or identifying attribute.
std::optional<WStyle> ParseStyle(const XNode& st);
std::optional<RPr> ParseStyleRPr(const XNode* rpr);
ColorVal ParseStyleColor(const XNode& color);
FontVal ParseStyleFont(const XNode& rfonts);
std::optional<PPr> ParseStylePPr(const XNode* ppr);
std::optional<NumPrRef> ParseStyleNumPr(const XNode* numpr);

// The heap the properties hold beyond their objects, as a budget charges it.
size_t HeapBytes(const RPr& r);
size_t HeapBytes(const PPr& p);

}  // namespace quorel::document
