/*
 * Turns a styles part into a lookup store. ForEachRootChild hands StyleStore::Parse one child of
 * the root at a time; the ParseStyle functions turn it into plain values, which are charged to the
 * budget and then stored. Each style is held by id and, when it has both type and name, as a
 * second copy under those. A read that fails part way leaves the store empty, never half filled.
 */
#include "internal/document/docx/read/style_store.h"

#include "internal/base/text.h"
#include "internal/document/docx/read/read_budget.h"
#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_child_reader.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {
namespace {

// An attribute present but empty gives "", which stays distinct from a missing one (nullopt).
std::optional<std::string> OptAttr(const XNode& e, std::string_view name) {
  const std::string_view* v = e.FindAttr(name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

std::optional<bool> RecognisedBool(const XNode& e) {
  BoolPropValue b = BoolProp(e);
  return b.recognised ? std::optional<bool>(b.value) : std::nullopt;
}

size_t OptHeap(const std::optional<std::string>& s) { return s ? StringHeapBytes(*s) : 0; }

size_t WStyleHeap(const WStyle& s) {
  size_t n = StringHeapBytes(s.id) + StringHeapBytes(s.type) + StringHeapBytes(s.name) +
             StringHeapBytes(s.based_on) + StringHeapBytes(s.next) + StringHeapBytes(s.link);
  if (s.rpr) n += HeapBytes(*s.rpr);
  if (s.ppr) n += HeapBytes(*s.ppr);
  return n;
}

// Key and style own separate strings, so an id used as key is counted twice. Both maps are charged
// by this one formula.
size_t EntryBytes(const std::string& key, const WStyle& s) {
  return kMapNodeBytes + sizeof(std::pair<const std::string, WStyle>) + StringHeapBytes(key) +
         WStyleHeap(s);
}

// The DocDefaults object sits inside the store itself, so only the strings it owns are counted.
size_t DefaultsBytes(const DocDefaults& d) {
  return (d.rpr ? HeapBytes(*d.rpr) : 0) + (d.ppr ? HeapBytes(*d.ppr) : 0);
}

}  // namespace

size_t HeapBytes(const RPr& r) {
  size_t n = OptHeap(r.underline);
  if (r.color) {
    n += OptHeap(r.color->val) + OptHeap(r.color->theme_color) + OptHeap(r.color->theme_tint) +
         OptHeap(r.color->theme_shade);
  }
  if (r.font) {
    const FontVal& f = *r.font;
    n += OptHeap(f.ascii) + OptHeap(f.h_ansi) + OptHeap(f.east_asia) + OptHeap(f.cs) +
         OptHeap(f.ascii_theme) + OptHeap(f.h_ansi_theme) + OptHeap(f.east_asia_theme) +
         OptHeap(f.cs_theme);
  }
  return n;
}

size_t HeapBytes(const PPr& p) { return OptHeap(p.jc); }

ColorVal ParseStyleColor(const XNode& color) {
  return ColorVal{OptAttr(color, "val"), OptAttr(color, "themeColor"),
                  OptAttr(color, "themeTint"), OptAttr(color, "themeShade")};
}

FontVal ParseStyleFont(const XNode& f) {
  return FontVal{OptAttr(f, "ascii"),      OptAttr(f, "hAnsi"),      OptAttr(f, "eastAsia"),
                 OptAttr(f, "cs"),         OptAttr(f, "asciiTheme"), OptAttr(f, "hAnsiTheme"),
                 OptAttr(f, "eastAsiaTheme"), OptAttr(f, "cstheme")};
}

std::optional<RPr> ParseStyleRPr(const XNode* rpr) {
  // A missing rPr gives nullopt, but an rPr without children gives an RPr with nothing set.
  if (!rpr) return std::nullopt;
  RPr out;
  for (const XNode& c : rpr->Children()) {
    if (c.name == "b") {
      if (auto v = RecognisedBool(c)) out.bold = v;
    } else if (c.name == "i") {
      if (auto v = RecognisedBool(c)) out.italic = v;
    } else if (c.name == "strike") {
      if (auto v = RecognisedBool(c)) out.strike = v;
    } else if (c.name == "u") {
      // A u element with a missing or blank val still means underlined, as "single". Other values
      // are trimmed but keep their case.
      std::string_view v = base::TrimSpace(c.Attr("val"));
      out.underline = v.empty() ? std::string("single") : std::string(v);
    } else if (c.name == "sz") {
      // Zero and negative sizes are kept here, while ParseRunProps drops them.
      if (auto v = IntAttr(c, "val")) out.size_half = *v;
    } else if (c.name == "color") {
      // Replaced as a whole: a second color with only themeColor also discards the val of the
      // first.
      out.color = ParseStyleColor(c);
    } else if (c.name == "rFonts") {
      out.font = ParseStyleFont(c);
    } else if (c.name == "caps") {
      // For this and the other has_ flags only the element's presence is recorded; its val is not
      // read.
      out.has_caps = true;
    } else if (c.name == "kern") {
      out.has_kern = true;
    } else if (c.name == "szCs") {
      out.has_sz_cs = true;
    } else if (c.name == "spacing") {
      out.has_run_spacing = true;
    } else if (c.name == "smallCaps") {
      out.has_small_caps = true;
    }
  }
  return out;
}

std::optional<NumPrRef> ParseStyleNumPr(const XNode* numpr) {
  if (!numpr) return std::nullopt;
  NumPrRef out;
  for (const XNode& c : numpr->Children()) {
    if (c.name == "ilvl") {
      if (auto v = IntAttr(c, "val")) {
        out.ilvl = *v;
        // The flag tells an explicit level 0 from an ilvl that is missing or not an integer.
        out.ilvl_set = true;
      }
    } else if (c.name == "numId") {
      if (auto v = IntAttr(c, "val")) {
        out.num_id = *v;
        out.num_id_set = true;
      }
    }
  }
  // A numPr with no usable number counts as absent, and ParseStylePPr then stores nullopt over any
  // earlier one.
  if (!out.ilvl_set && !out.num_id_set) return std::nullopt;
  return out;
}

std::optional<PPr> ParseStylePPr(const XNode* ppr) {
  if (!ppr) return std::nullopt;
  PPr out;
  for (const XNode& c : ppr->Children()) {
    if (c.name == "jc") {
      out.jc = std::string(c.Attr("val"));
    } else if (c.name == "ind") {
      // The two indents are independent: an ind with only left="720" sets ind_left to 720 and
      // leaves ind_first_line as it was.
      if (auto v = IntAttr(c, "left")) out.ind_left = *v;
      if (auto v = IntAttr(c, "firstLine")) out.ind_first_line = *v;
    } else if (c.name == "numPr") {
      out.num_pr = ParseStyleNumPr(&c);
    } else if (c.name == "spacing") {
      if (auto v = IntAttr(c, "before")) out.spacing_before = *v;
      if (auto v = IntAttr(c, "after")) out.spacing_after = *v;
    } else if (c.name == "keepNext") {
      BoolPropValue b = BoolProp(c);
      // Only a recognised "off" gives false; a missing or unrecognised val counts as true.
      out.keep_next = !(b.recognised && !b.value);
    } else if (c.name == "outlineLvl") {
      if (auto v = IntAttr(c, "val")) out.outline_lvl = *v;
    }
  }
  return out;
}

std::optional<WStyle> ParseStyle(const XNode& st) {
  WStyle s;
  s.id = st.Attr("styleId");
  // The id is the key in styles_, so a style without one cannot be stored and Parse skips it.
  if (s.id.empty()) return std::nullopt;
  s.type = st.Attr("type");
  // Three outcomes: "1" sets both flags, "0" sets only default_set, and an unrecognised value
  // leaves both false, as if the attribute were missing.
  if (const std::string_view* d = st.FindAttr("default")) {
    std::string v = base::ToLowerAscii(base::TrimSpace(*d));
    if (v.empty() || v == "1" || v == "on" || v == "true") {
      s.is_default = true;
      s.default_set = true;
    } else if (v == "0" || v == "off" || v == "false") {
      s.default_set = true;
    }
  }
  for (const XNode& c : st.Children()) {
    if (c.name == "pPr") {
      s.ppr = ParseStylePPr(&c);
    } else if (c.name == "rPr") {
      s.rpr = ParseStyleRPr(&c);
    } else if (c.name == "name") {
      s.name = c.Attr("val");
    } else if (c.name == "next") {
      s.next = c.Attr("val");
    } else if (c.name == "link") {
      s.link = c.Attr("val");
    } else if (c.name == "basedOn") {
      s.based_on = c.Attr("val");
    } else if (c.name == "hidden") {
      if (auto v = RecognisedBool(c)) s.hidden = v;
    } else if (c.name == "semiHidden") {
      if (auto v = RecognisedBool(c)) s.semi_hidden = v;
    } else if (c.name == "qFormat") {
      s.q_format = true;
    } else if (c.name == "unhideWhenUsed") {
      s.unhide_when_used = true;
    } else if (c.name == "uiPriority") {
      if (auto v = IntAttr(c, "val")) {
        s.ui_priority = *v;
        s.ui_priority_set = true;
      }
    }
  }
  return s;
}

base::Result<> StyleStore::Parse(std::string_view data, ReadBudget* budget) {
  // Emptied before anything can return, so a blank part or an error cannot leave styles of an
  // earlier document behind.
  doc_defaults_.reset();
  styles_.clear();
  by_name_type_.clear();
  if (base::TrimSpace(data).empty()) return base::Ok();
  StoreCharge charge(budget);
  auto read = ForEachRootChild(data, budget, [&](const XNode& c) {
    if (c.name == "style") {
      auto s = ParseStyle(c);
      // Leaves only this callback; reading goes on with the next child.
      if (!s) return;
      if (!s->type.empty() && !s->name.empty()) {
        std::string key = s->type;
        // The tokenizer rejects NUL in XML, so the separator cannot occur in type or name: "ab"
        // with "c" and "a" with "bc" get different keys.
        key.push_back('\0');
        key += s->name;
        auto [it, added] = by_name_type_.try_emplace(std::move(key));
        // Must run before the assignment, while the entry still holds the old style: if that took
        // 300 bytes and the new one takes 500, 300 are exchanged for 500. A new key has nothing to
        // give back.
        charge.Replace(added ? 0 : EntryBytes(it->first, it->second), EntryBytes(it->first, *s));
        // Copied, because the same style is moved into styles_ below.
        it->second = *s;
      }
      auto [it, added] = styles_.try_emplace(s->id);
      // Measures *s, so it has to come before the move. A repeated id replaces the earlier style
      // entirely; nothing is merged.
      charge.Replace(added ? 0 : EntryBytes(it->first, it->second), EntryBytes(it->first, *s));
      it->second = std::move(*s);
    } else if (c.name == "docDefaults") {
      DocDefaults d;
      // A missing rPrDefault leaves rpr unset, and so does one without an rPr, since ParseStyleRPr
      // takes null.
      if (const XNode* r = c.Child("rPrDefault")) d.rpr = ParseStyleRPr(r->Child("rPr"));
      if (const XNode* p = c.Child("pPrDefault")) d.ppr = ParseStylePPr(p->Child("pPr"));
      size_t old_bytes = doc_defaults_ ? DefaultsBytes(*doc_defaults_) : 0;
      charge.Replace(old_bytes, DefaultsBytes(d));
      doc_defaults_ = std::move(d);
    }
  });
  if (!read) {
    charge.Drop();
    doc_defaults_.reset();
    styles_.clear();
    by_name_type_.clear();
    // The budget's refusal is passed on as it is, so callers don't see it reported as an XML
    // error.
    if (budget && budget->Exceeded()) return std::unexpected(read.error());
    return std::unexpected(
        base::Error::WithCause("styles: parse xml: " + read.error().What(), read.error()));
  }
  return base::Ok();
}

// The key has to be put together exactly as in Parse. The pointer returned is good until the next
// Parse, which clears the map.
const WStyle* StyleStore::ByNameType(std::string_view type, std::string_view name) const {
  std::string key(type);
  key.push_back('\0');
  key += name;
  auto it = by_name_type_.find(key);
  return it == by_name_type_.end() ? nullptr : &it->second;
}

}  // namespace quorel::document
